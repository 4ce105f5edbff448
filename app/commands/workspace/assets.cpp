// The asset library's media scan (depth first, links never entered, "*_work"
// folders and export covers skipped) and the import of outside files into the workspace's top
// level. Imports run one at a time; each file is copied to a hidden sibling
// and renamed without replacing, so no existing file is overwritten and no
// half copy ever carries a final name. Every copy is recorded in the kernel's
// workspace_imports, which the clean-up of generated outputs keeps.
#include "vx/workspace/workspace.h"
#include "vx/workspace/workspace_messages.h"

#include "workspace_paths.h"

#include "vx/clock.h"
#include "vx/file.h"
#include "vx/kernel/records.h"
#include "vx/paths.h"
#include "vx/utf8.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace vx::app::workspace {
namespace {

constexpr unsigned kMaxNumbered = 999;
constexpr int kPublishAttempts = 8;

std::unexpected<std::string> asset_failure(std::string text) { return std::unexpected(std::move(text)); }

bool is_media(std::string_view type) {
    return type == "image" || type == "audio" || type == "video" || type == "vhtml";
}

// An export's cover picture, "<stem>_cover.jpg" beside "<stem>.mp4": part of
// the finished file rather than an asset of its own.
bool export_cover(const std::string& name, const std::set<std::string>& names) {
    constexpr std::string_view kCover = "_cover.jpg";
    if (!name.ends_with(kCover)) return false;
    return names.contains(name.substr(0, name.size() - kCover.size()) + ".mp4");
}

std::expected<void, std::error_code> scan_media(const fs::path& folder, Entries& rows) {
    auto items = list_folder(folder);
    if (!items) return std::unexpected(items.error());
    std::set<std::string> names;
    for (const ListedItem& item : *items)
        if (!item.is_dir) names.insert(vx::utf8::lossy(item.path.filename().string()));
    for (const ListedItem& item : *items) {
        const std::string name = vx::utf8::lossy(item.path.filename().string());
        if (item.is_dir) {
            if (name.ends_with("_work")) continue;
            if (auto sub = scan_media(item.path, rows); !sub) return sub;
            continue;
        }
        std::string type = file_type_of(name);
        if (is_media(type) && !export_cover(name, names))
            rows.push_back(records::workspace_file_entry(name, vx::utf8::lossy(item.path.string()), std::move(type),
                                                         item.size, item.modified));
    }
    return {};
}

bool exists_here(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::uint64_t now_seconds() { return records::unix_seconds_or_zero(vx::real_clock().system_now()); }

// Whether the source's folder is the workspace folder itself, part by part.
bool lies_in(const std::string& source, const std::string& root) {
    const auto below = vx::paths::parts_below(slashed(source), slashed(root));
    return below && std::ranges::distance(*below) == 1;
}

void record_import(const kernel::Kernel& kernel, const fs::path& copied) {
    const auto db = kernel.db();
    if (!db) return;
    std::error_code ec;
    const fs::path real = fs::canonical(copied, ec);
    (void)kernel::db_execute(*db, kernel::sql::kWorkspaceImportUpsert,
                             {vx::utf8::lossy((ec ? copied : real).string()), static_cast<std::int64_t>(now_seconds())});
}

// Copies `source` into `root` under a free form of `name`; the path it got.
std::expected<fs::path, std::string> copy_in(const fs::path& source, const fs::path& root, const std::string& name) {
    fs::path dest = unique_import_path(root, name);
    const fs::path temp = vx::unique_sibling(dest);
    std::error_code ec;
    auto failed = [&](const std::error_code& why) {
        fs::remove(temp, ec);
        return asset_failure(fmt::format(msg::kCopyFailed, name, why.message()));
    };
    if (!fs::copy_file(source, temp, fs::copy_options::none, ec)) return failed(ec);
    for (int attempt = 0;; ++attempt) {
        auto moved = vx::rename_no_replace(temp, dest);
        if (moved) return dest;
        // Another writer took the name since it was chosen: take the next free one.
        if (moved.error() != std::errc::file_exists || attempt + 1 == kPublishAttempts) return failed(moved.error());
        dest = unique_import_path(root, name);
    }
}

}  // namespace

std::string numbered_name(std::string_view name, unsigned n) {
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
    return fmt::format("{}({}){}", stem, n, ext);
}

fs::path unique_import_path(const fs::path& folder, std::string_view name) {
    fs::path first = folder / std::string(name);
    if (!exists_here(first)) return first;
    for (unsigned n = 1; n <= kMaxNumbered; ++n) {
        fs::path candidate = folder / numbered_name(name, n);
        if (!exists_here(candidate)) return candidate;
    }
    return folder / numbered_name(name, static_cast<unsigned>(now_seconds()));
}

std::expected<Entries, std::string> scan_files(const kernel::Kernel& kernel) {
    Entries rows;
    if (auto walked = scan_media(workspace_root(kernel), rows); !walked)
        return asset_failure(fmt::format(msg::kScanFailed, walked.error().message()));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
    return rows;
}

std::expected<std::vector<std::string>, std::string> import_files(const kernel::Kernel& kernel,
                                                                  const std::vector<std::string>& sources) {
    static std::mutex one_import_at_a_time;
    std::lock_guard g(one_import_at_a_time);
    const std::string root = workspace_root(kernel);
    std::vector<std::string> names;
    for (const std::string& text : sources) {
        const fs::path source = vx::paths::in_data_home(text);  // a relative one below the data home
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) continue;  // missing, unreadable or a folder
        const std::string name = vx::utf8::lossy(source.filename().string());
        if (name.empty()) continue;
        if (lies_in(source.string(), root)) {
            names.push_back(name);
            continue;
        }
        auto dest = copy_in(source, root, name);
        if (!dest) return asset_failure(std::move(dest.error()));
        record_import(kernel, *dest);
        names.push_back(vx::utf8::lossy(dest->filename().string()));
    }
    return names;
}

}  // namespace vx::app::workspace
