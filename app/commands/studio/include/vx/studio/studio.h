// The studio's project files and the recent-projects list. A project is an
// opaque JSON object of the studio editor, kept as compact text in a
// ".vxlproj" file that a save replaces whole (sibling, flush, rename); the
// list of the files last saved or loaded lives in the setting "studio.recent".
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/reply_records.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::studio {

struct Limits {
    std::size_t max_project_bytes = std::size_t{64} << 20;  // a document's compact text, and a file read back
    std::size_t max_recent = 12;
};
inline constexpr Limits kLimits{};

inline constexpr std::string_view kRecentKey = "studio.recent";

// ---- project files ----

// `path` trimmed of white space with the extension "vxlproj" (any ASCII case)
// ensured: "ep1" and "ep1.json" become "ep1.vxlproj", "ep.1" "ep.vxlproj",
// ".vxlproj" ".vxlproj.vxlproj"; separators after the name are dropped. A path
// without a file name (empty, a root, ending in "..") is returned trimmed.
std::string with_project_extension(std::string_view path);

// The file a load reads: the trimmed path when it names a regular file (links
// followed), whatever its extension; else with_project_extension(path).
std::string resolve_project_path(std::string_view path);

// Writes `bytes` to `target` through a unique sibling (vx::unique_sibling),
// flushed and renamed over it, creating the folders first. Saves of one target run one
// after the other. Fails with the step's text.
std::expected<void, std::string> write_project_file(const std::filesystem::path& target, std::string_view bytes);

// The commands. A save returns the path written; a load the document. Both
// record the file at the front of the recent list, and only on success.
std::expected<std::string, std::string> save_project(const kernel::Kernel& kernel, std::string_view path,
                                                     const Json& doc);
std::expected<Json, std::string> load_project(const kernel::Kernel& kernel, std::string_view path);

// ---- recent projects ----

using RecentList = std::vector<records::RecentProject>;

// The stored list; empty without a database, a row or a readable text.
RecentList load_recent_projects(const kernel::Kernel& kernel);
// Stores the list; does nothing without a database, ignores a failed write.
void save_recent_projects(const kernel::Kernel& kernel, const RecentList& list);
// Puts `path` (byte for byte) at the front with the current time, dropping an
// older entry of the same path and everything past the 12th.
void touch_recent_project(const kernel::Kernel& kernel, std::string_view path);

// The file stem: "第1集.vxlproj" gives "第1集", "a.b.vxlproj" "a.b", ".env" ".env".
std::string project_display_name(std::string_view path);
// The entries whose path names an existing regular file (links followed).
RecentList keep_existing_projects(const RecentList& list);
std::string serialize_recent_projects(const RecentList& list);

// The commands: the list less the files that are gone (stored back when it
// lost some), and the list less the entries of exactly `path` (stored back).
RecentList recent_projects(const kernel::Kernel& kernel);
RecentList forget_project(const kernel::Kernel& kernel, std::string_view path);

}  // namespace vx::app::studio
