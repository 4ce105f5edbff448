// The recent-projects list in the setting "studio.recent": compact JSON of
// RecentProject entries, newest first, at most 12, one entry per path text.
// Every read-change-write of the list runs under one process-wide mutex, so an
// autosave and a removal at the same moment both keep their change.
#include "vx/studio/studio.h"

#include "vx/clock.h"
#include "vx/kernel/records.h"
#include "vx/kernel/settings.h"
#include "vx/records/result_records.h"
#include "vx/record.h"
#include "vx/utf8.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace fs = std::filesystem;

namespace vx::app::studio {
namespace {

// The static is built on the first call, which C++ makes thread-safe, and it is the one lock for
// touch, forget and recent_projects. It is not recursive, so load_recent_projects and
// save_recent_projects take no lock: their callers here already hold it.
std::mutex& list_mutex() {
    static std::mutex m;
    return m;
}

void drop_path(RecentList& list, std::string_view path) {
    std::erase_if(list, [&](const records::RecentProject& e) { return e.path == path; });
}

}  // namespace

// No database, a failed query, no stored row and text that does not parse all give an empty list,
// so callers cannot tell these cases apart.
RecentList load_recent_projects(const kernel::Kernel& kernel) {
    const auto db = kernel.db();
    if (!db) return {};
    auto rows = kernel::db_query<std::string>(*db, kernel::sql::kSettingValue, {std::string(kRecentKey)},
                                              kernel::text_from_row);
    if (!rows || rows->empty()) return {};
    auto list = vx::from_json_text<RecentList>(rows->front());
    return list ? std::move(*list) : RecentList{};
}

void save_recent_projects(const kernel::Kernel& kernel, const RecentList& list) {
    const auto db = kernel.db();
    if (!db) return;
    (void)kernel::upsert_setting(*db, kRecentKey, serialize_recent_projects(list));
}

void touch_recent_project(const kernel::Kernel& kernel, std::string_view path) {
    std::lock_guard g(list_mutex());
    RecentList list = load_recent_projects(kernel);
    // The converted text serves both for the match and for the new entry, so a second touch of the
    // same path finds the first entry and moves it to the front.
    std::string text = vx::utf8::lossy(path);
    drop_path(list, text);
    records::RecentProject entry;
    entry.name = project_display_name(text);
    entry.openedAt = records::unix_seconds_or_zero(vx::real_clock().system_now());
    // The move comes last because the name above is still worked out from text.
    entry.path = std::move(text);
    list.insert(list.begin(), std::move(entry));
    if (list.size() > kLimits.max_recent) list.resize(kLimits.max_recent);
    save_recent_projects(kernel, list);
}

std::string project_display_name(std::string_view path) {
    const fs::path name = fs::path(std::string(path)).filename();
    if (name.empty() || name == "." || name == "..") return {};
    const std::string s = name.string();
    const std::size_t dot = s.rfind('.');
    // Only the last suffix goes, so "a.b.vxlproj" gives "a.b"; a dot at position 0 starts a hidden
    // name, so ".env" stays whole.
    return vx::utf8::lossy(dot == std::string::npos || dot == 0 ? s : s.substr(0, dot));
}

RecentList keep_existing_projects(const RecentList& list) {
    RecentList kept;
    // With an error code the check does not throw; a path that cannot be examined counts as gone.
    std::error_code ec;
    for (const auto& e : list)
        if (fs::is_regular_file(e.path, ec)) kept.push_back(e);
    return kept;
}

std::string serialize_recent_projects(const RecentList& list) { return vx::to_json_text(list); }

RecentList recent_projects(const kernel::Kernel& kernel) {
    std::lock_guard g(list_mutex());
    const RecentList list = load_recent_projects(kernel);
    RecentList kept = keep_existing_projects(list);
    // The filter only removes entries, so an equal size means an equal list and the write is
    // skipped. Unparsable text reads as 0 entries, 0 < 0 is false, and the stored text stays.
    if (kept.size() < list.size()) save_recent_projects(kernel, kept);
    return kept;
}

RecentList forget_project(const kernel::Kernel& kernel, std::string_view path) {
    std::lock_guard g(list_mutex());
    RecentList list = load_recent_projects(kernel);
    drop_path(list, path);
    save_recent_projects(kernel, list);
    return list;
}

}  // namespace vx::app::studio
