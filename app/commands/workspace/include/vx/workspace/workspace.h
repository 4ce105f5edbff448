// The workspace folder, root of the asset library: where it is (the setting
// "workspace.path", else the output folder), one-level listings, deletion
// strictly inside it, the media scan of the whole tree and the import of
// outside files into its top level (recorded as user files in the kernel).
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/records/result_records.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::workspace {

using Entries = std::vector<records::WorkspaceEntry>;

// The workspace path: the stored setting when not blank, else the output
// folder; created when missing, canonical when it exists. A stored root, home
// or system folder is not used (the output folder is). Never fails.
std::string workspace_root(const kernel::Kernel& kernel);

// "text", "html", "vhtml", "image", "audio", "video" or "other", from the
// extension after the last "." in any ASCII case (".png" is an image).
std::string file_type_of(std::string_view name);

// The n-th free-name candidate of `name`: "photo.png" gives "photo(n).png",
// ".env" "(n).env", "README" "README(n)".
std::string numbered_name(std::string_view name, unsigned n);
// A path in `folder` for a file called `name` where nothing (not even a
// dangling link) exists yet: the name itself, else numbered 1 to 999, else
// numbered with the current Unix time.
std::filesystem::path unique_import_path(const std::filesystem::path& folder, std::string_view name);

// The commands.
std::expected<void, std::string> set_workspace_path(const kernel::Kernel& kernel, std::string_view path);
std::expected<Entries, std::string> list(const kernel::Kernel& kernel, const std::optional<std::string>& sub);
std::expected<void, std::string> remove(const kernel::Kernel& kernel, const std::string& path);
std::expected<Entries, std::string> scan_files(const kernel::Kernel& kernel);
std::expected<std::vector<std::string>, std::string> import_files(const kernel::Kernel& kernel,
                                                                  const std::vector<std::string>& sources);

}  // namespace vx::app::workspace
