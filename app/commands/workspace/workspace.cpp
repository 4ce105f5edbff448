// The workspace folder: resolving and choosing it, the file-type table, the
// one-level listing with its sub-path rules, and deletion. A deletion passes
// the lexical check against the workspace path and then a canonical one of the
// item's folder, so a link inside the workspace never leads a deletion out of
// it; the item itself is removed without following it.
#include "vx/workspace/workspace.h"
#include "vx/ascii.h"
#include "vx/data_dirs.h"
#include "vx/workspace/workspace_messages.h"

#include "workspace_paths.h"

#include "vx/file.h"
#include "vx/stale_siblings.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/kernel/records.h"
#include "vx/kernel/settings.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

namespace fs = std::filesystem;

namespace vx::app::workspace {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string text_of(const fs::path& p) { return kernel::strip_verbatim_prefix(vx::utf8::lossy(p.string())); }

// A folder that must never become the workspace: deleting inside it would
// delete the system or the user's whole home. Links among them (/bin on a
// merged /usr) count by their target too.
bool is_forbidden_folder(const fs::path& canonical) {
    static constexpr std::array<std::string_view, 13> kSystem = {
        "/", "/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc", "/run", "/sbin", "/sys", "/usr", "/var"};
    std::vector<fs::path> refused(kSystem.begin(), kSystem.end());
    // An unset or empty HOME adds nothing to the list.
    if (const char* home = std::getenv("HOME"); home && *home) refused.emplace_back(home);
    std::error_code ec;
    for (const fs::path& p : refused) {
        // Only the listed folders themselves are refused, by equality and not by prefix.
        if (canonical == p) return true;
        // Catches a listed folder that is a link: where /bin points to /usr/bin, choosing /bin
        // arrives here as /usr/bin, which no entry spells out. An entry missing on this system
        // fails to resolve and is passed over.
        const fs::path real = fs::canonical(p, ec);
        if (!ec && canonical == real) return true;
    }
    return false;
}

// No database, a failed query, no row and a blank value all give nullopt, so the caller has a
// single case for falling back to the output folder.
std::optional<std::string> stored_workspace(const kernel::Kernel& kernel) {
    const auto db = kernel.db();
    if (!db) return std::nullopt;
    auto rows = kernel::db_query<std::string>(*db, kernel::sql::kWorkspaceSetting, {}, kernel::text_from_row);
    if (!rows || rows->empty() || vx::paths::trim_white_space(rows->front()).empty()) return std::nullopt;
    return rows->front();
}

// True when a whole part is "..", so "a..b" passes. For "a/.." the first part ends at 1, the next
// begins at 2 and runs to the end at 4, giving "..". The loop includes i == size, where substr
// yields an empty part.
bool has_dotdot(std::string_view p, std::string_view separators) {
    std::size_t i = 0;
    while (i <= p.size()) {
        const std::size_t j = std::min(p.find_first_of(separators, i), p.size());
        if (p.substr(i, j - i) == "..") return true;
        i = j + 1;
    }
    return false;
}

// A folder that cannot be read counts as 0, so it keeps its row in the listing. Counting goes
// through list_folder, so stale siblings in the subfolder are swept as well and names that are not
// UTF-8 are not counted.
std::uint32_t count_entries(const fs::path& folder) {
    auto items = list_folder(folder);
    return items ? static_cast<std::uint32_t>(items->size()) : 0;
}

}  // namespace

fs::path slashed(std::string path) {
    std::ranges::replace(path, '\\', '/');
    return fs::path(std::move(path));
}

// The one reader of folders behind the listing, its entry counts and the media scan, so all three
// skip the same items. The order is the file system's; callers sort.
std::expected<std::vector<ListedItem>, std::error_code> list_folder(const fs::path& folder) {
    // Must come before the iterator is opened, so that swept files do not turn up in the result.
    vx::remove_stale_siblings(folder);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(ec);
    std::vector<ListedItem> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Paths travel as JSON text: a name that is not UTF-8 would come back
        // as another name, which no command can open.
        if (!vx::utf8::valid(it->path().native())) {
            VX_WARN("vexlume", msg::kNameNotUtf8, vx::utf8::lossy(it->path().native()));
            continue;
        }
        struct stat st {};
        // lstat describes a link itself, so a link to a folder is not marked as a folder and the
        // recursive scan never enters it. An item that vanished since the folder was read is left
        // out.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        ListedItem item;
        item.path = it->path();
        item.is_dir = S_ISDIR(st.st_mode);
        item.size = item.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
        item.modified = records::unix_seconds_or_zero(std::chrono::system_clock::from_time_t(st.st_mtime));
        out.push_back(std::move(item));
    }
    return out;
}

std::string workspace_root(const kernel::Kernel& kernel) {
    fs::path candidate = vx::app::output_dir();
    if (auto stored = stored_workspace(kernel)) candidate = *stored;
    std::error_code ec;
    vx::paths::create_dirs(candidate, ec);
    // canonical() overwrites the error of create_dirs, so a failed creation matters only if the
    // path cannot be resolved either. Then the path is returned as configured, and the caller's
    // own file operation reports the problem.
    fs::path real = fs::canonical(candidate, ec);
    // The check needs the resolved path, because a stored link could lead to a refused folder. The
    // whole sequence is then repeated for the output folder.
    if (!ec && is_forbidden_folder(real)) {
        candidate = vx::app::output_dir();
        vx::paths::create_dirs(candidate, ec);
        real = fs::canonical(candidate, ec);
    }
    return text_of(ec ? candidate : real);
}

std::string file_type_of(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"md", "text"},    {"txt", "text"},   {"json", "text"},  {"htm", "html"},   {"html", "html"},
        {"vhtml", "vhtml"}, {"png", "image"},  {"jpg", "image"},  {"jpeg", "image"}, {"gif", "image"},
        {"bmp", "image"},  {"svg", "image"},  {"webp", "image"}, {"wav", "audio"},  {"mp3", "audio"},
        {"m4a", "audio"},  {"ogg", "audio"},  {"aac", "audio"},  {"flac", "audio"}, {"mp4", "video"},
        {"mov", "video"},  {"mkv", "video"},  {"avi", "video"},  {"m4v", "video"},  {"webm", "video"},
    };
    // "Clip.MP4" gives "mp4" and is a video; "song." gives an empty extension, which matches no
    // row of the table.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "other";
    const std::string ext = vx::ascii_lower(name.substr(dot + 1));
    for (const auto& [e, type] : kTypes)
        if (e == ext) return std::string(type);
    return "other";
}

std::expected<void, std::string> set_workspace_path(const kernel::Kernel& kernel, std::string_view path_text) {
    const std::string trimmed(vx::paths::trim_white_space(path_text));
    if (!trimmed.starts_with('/')) return fail(std::string(msg::kNotAbsolute));
    std::error_code ec;
    // Creation comes before canonical(), which needs an existing path, and therefore before the
    // check for forbidden folders.
    vx::paths::create_dirs(trimmed, ec);
    if (ec) return fail(fmt::format(msg::kCreateFailed, ec.message()));
    const auto db = kernel.db();
    if (!db) return fail(std::string(kernel::msg::kDatabaseNotAvailable));
    const fs::path real = fs::canonical(trimmed, ec);
    // If resolving fails, the text with its "." and ".." parts folded is checked instead, so the
    // check is not skipped.
    if (is_forbidden_folder(ec ? fs::path(trimmed).lexically_normal() : real))
        return fail(std::string(msg::kForbiddenFolder));
    // The resolved path is stored, so changing a link later does not move the workspace.
    const std::string stored = text_of(ec ? fs::path(trimmed) : real);
    if (auto up = kernel::upsert_setting(*db, "workspace.path", stored); !up)
        return fail(fmt::format(msg::kSaveFailed, up.error()));
    VX_INFO("vexlume", msg::kPathStored, stored);
    return {};
}

std::expected<Entries, std::string> list(const kernel::Kernel& kernel, const std::optional<std::string>& sub) {
    fs::path folder = workspace_root(kernel);
    if (sub && !sub->empty()) {
        std::string rel(vx::paths::trim_white_space(*sub));
        // Must precede the checks below: "a\..\b" becomes "a/../b", and its ".." is then found by
        // splitting at "/" alone.
        std::replace(rel.begin(), rel.end(), '\\', '/');
        const bool drive = rel.size() >= 2 && rel[1] == ':' &&
                           ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z'));
        // Joining an absolute path with /= would replace the workspace folder instead of extending
        // it, so a leading slash has to be refused first. A drive letter is refused in both forms,
        // "C:/x" and "c:x".
        if (rel.starts_with('/') || drive || has_dotdot(rel, "/")) return fail(std::string(msg::kBadSubPath));
        folder /= rel;
    }
    auto items = list_folder(folder);
    if (!items) return fail(fmt::format(msg::kListFailed, items.error().message()));
    Entries rows;
    for (const ListedItem& item : *items) {
        std::string name = vx::utf8::lossy(item.path.filename().string());
        std::string path = vx::utf8::lossy(item.path.string());
        // The name is moved only for a folder. For a file, file_type_of reads it within the same
        // call, where the order of evaluating arguments is not fixed.
        if (item.is_dir)
            rows.push_back(records::workspace_dir_entry(std::move(name), std::move(path), item.modified,
                                                        count_entries(item.path)));
        else
            rows.push_back(records::workspace_file_entry(name, std::move(path), file_type_of(name), item.size,
                                                         item.modified));
    }
    // Folders come first, then newer before older within each group; entries with equal times keep
    // the order in which they were read.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        const bool da = a.kind == "dir", db = b.kind == "dir";
        if (da != db) return da;
        return a.modified > b.modified;
    });
    return rows;
}

std::expected<void, std::string> remove(const kernel::Kernel& kernel, const std::string& path) {
    const std::string root = workspace_root(kernel);
    // Compared part by part, so /lib-other is not below /lib. No value means outside; an empty
    // rest means the workspace folder itself, which must not be deleted.
    const auto below = vx::paths::parts_below(slashed(path), slashed(root));
    if (!below) return fail(std::string(msg::kOutside));
    if (below->empty() || has_dotdot(path, "/\\")) return fail(std::string(msg::kBadPath));

    // The item's folder, with every link in it resolved, must still lie inside.
    fs::path item = fs::path(path).lexically_normal();
    // A trailing slash leaves an empty file name: "shots/" becomes "shots". Without this, the
    // parent taken below would be the item itself.
    if (!item.has_filename()) item = item.parent_path();
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec) real_root = root;
    // Only the parent is resolved. For link/victim.png it becomes the link's target and is
    // refused; for the link itself it is the workspace, so the link can be removed.
    const fs::path real_parent = fs::canonical(item.parent_path(), ec);
    if (!ec) {  // a missing folder fails below, on reading the item
        if (!vx::paths::lies_inside(real_parent, real_root)) return fail(std::string(msg::kOutside));
        // Rebuilt on the resolved parent, so the calls below act on the folder that was just
        // checked.
        item = real_parent / item.filename();
    }

    struct stat st {};
    if (::stat(item.c_str(), &st) != 0)
        return fail(fmt::format(msg::kStatFailed, std::generic_category().message(errno)));
    struct stat own {};
    // lstat looks at the item itself, so a link to a folder takes the other branch, where only the
    // link is removed.
    if (::lstat(item.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
        fs::remove_all(item, ec);  // links inside are removed as links
        if (ec) return fail(fmt::format(msg::kRemoveDirFailed, ec.message()));
    } else {
        fs::remove(item, ec);
        if (ec) return fail(fmt::format(msg::kRemoveFileFailed, ec.message()));
    }
    return {};
}

}  // namespace vx::app::workspace
