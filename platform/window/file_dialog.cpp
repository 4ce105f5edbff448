// The GTK file chooser behind the page's open and save pickers (in the
// window module).
#include "window_module.h"

#include <gtk/gtk.h>

#include <filesystem>

namespace vx::desktop {

// Builds a GTK file chooser from the options, runs it until the user answers, and turns the
// accepted paths into strings. When both flags are set, save wins over directory in the action,
// title and button. The dialog is destroyed before the return, whatever the answer.
std::optional<std::vector<std::string>> run_gtk_file_dialog(const FileDialogOptions& o, void* parent) {
    GtkFileChooserAction action = o.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = !o.title.empty() ? o.title : o.save ? "保存文件" : o.directory ? "选择文件夹" : "选择文件";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action,
                                                    "取消", GTK_RESPONSE_CANCEL, o.save ? "保存" : "打开",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, !o.save && o.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!o.default_path.empty()) {
        std::filesystem::path p(o.default_path);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            // With "/home/u/report.txt" and no such folder, a save dialog opens in /home/u with
            // report.txt as the suggested name. A bare "report.txt" has no parent path, so only
            // the name is set.
            if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            if (o.save && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
    }
    if (!o.directory)
        for (const FileFilter& f : o.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& ext : f.extensions) {
                if (ext == "*") {
                    gtk_file_filter_add_pattern(filter, "*");
                    continue;
                }
                // Case-insensitive: "*.[pP][nN][gG]".
                std::string pattern = "*.";
                // Letters become two-case sets and glob characters are bracketed to match
                // literally, so "7z" gives "*.7[zZ]".
                for (unsigned char c : ext) {
                    if (std::isalpha(c)) {
                        pattern += '[';
                        pattern += static_cast<char>(std::tolower(c));
                        pattern += static_cast<char>(std::toupper(c));
                        pattern += ']';
                    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
                        pattern += '[';
                        pattern += static_cast<char>(c);
                        pattern += ']';
                    } else {
                        pattern += static_cast<char>(c);
                    }
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            // The chooser takes over the filter's floating reference, so there is nothing to unref
            // here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
    std::optional<std::vector<std::string>> result;
    // gtk_dialog_run spins a nested main loop, so other main-loop work can run before it returns.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        result.emplace();
        // The caller owns both the list and its strings, hence a g_free for each name and a
        // g_slist_free for the links.
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* it = files; it; it = it->next) {
            result->emplace_back(static_cast<char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
        // An accepted dialog without a file name is answered like a cancelled one, so a present
        // result holds at least one path.
        if (result->empty()) result.reset();
    }
    gtk_widget_destroy(dialog);
    return result;
}

}  // namespace vx::desktop
