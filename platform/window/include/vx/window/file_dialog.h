// Native open and save dialogs (GTK file chooser) for the page's file pickers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vx::desktop {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" admits every file
};

struct FileDialogOptions {
    bool save = false;
    std::string title;
    bool multiple = false;
    bool directory = false;     // pick a folder (open only)
    std::string default_path;   // suggested folder and/or file name
    std::vector<FileFilter> filters;
};

// Shows the dialog modally over `parent` (a GtkWindow, may be null) and
// answers the chosen paths, or nothing when cancelled. Main thread only.
std::optional<std::vector<std::string>> run_file_dialog(const FileDialogOptions& options, void* parent);

}  // namespace vx::desktop
