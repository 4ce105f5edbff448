// The two purges and the hourly housekeeping loop (vx/shell/housekeeping.h).
// Plain blocking file-system work; every failure is skipped silently and the
// next pass tries again.
#include "vx/utf8.h"
#include "vx/ascii.h"
#include "vx/shell/housekeeping.h"

#include "vx/shell/output_dirs.h"
#include "vx/shell/shell_messages.h"
#include "vx/clock.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/log.h"
#include "vx/paths.h"

#include <array>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace vx::app {

// The set keeps one entry per id, so an id added twice is gone after a single remove.
void ActiveRuns::add(std::string id) {
    std::lock_guard lock(mu_);
    ids_.insert(std::move(id));
}
void ActiveRuns::remove(std::string_view id) {
    std::lock_guard lock(mu_);
    // An id that was never added, or is already gone, is ignored. The transparent comparator of
    // the set lets the view be looked up without building a string.
    if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
}
bool ActiveRuns::contains(std::string_view id) const {
    std::lock_guard lock(mu_);
    return ids_.find(id) != ids_.end();
}
// The set is built on the first call, and C++ makes that thread-safe, so callers on several
// threads get the same object.
ActiveRuns& active_runs() {
    static ActiveRuns runs;
    return runs;
}

namespace {
// The normalised text of a folder, with one trailing "/" so that a prefix test
// matches whole components only.
std::string work_dir_key(const fs::path& dir) {
    // A path that cannot be normalised is used as given, so a folder still gets a key.
    std::string key = vx::paths::normalize_path(dir).value_or(dir).string();
    // With the slash, "/out/a/" is no prefix of "/out/ab/", while "/out/a/b/" still starts with
    // "/out/a/".
    if (!key.ends_with('/')) key.push_back('/');
    return key;
}
}  // namespace

ActiveWorkDirs::Guard::~Guard() {
    // A moved-from guard has a null owner, so the registration is released once, by the guard that
    // holds it last.
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    // Erasing through the iterator drops one entry. Two jobs may hold the same folder, and erasing
    // by key would release both when the first one ends.
    if (auto it = owner_->dirs_.find(key_); it != owner_->dirs_.end()) owner_->dirs_.erase(it);
}
ActiveWorkDirs::Guard ActiveWorkDirs::hold(const fs::path& dir) {
    // The key is made before the lock is taken, so other threads don't wait on the path work.
    std::string key = work_dir_key(dir);
    std::lock_guard lock(mu_);
    dirs_.insert(key);
    return Guard(this, std::move(key));
}
bool ActiveWorkDirs::overlaps(const fs::path& dir) const {
    const std::string key = work_dir_key(dir);
    std::lock_guard lock(mu_);
    // Both directions count: a held "/out/a/b/" blocks "/out/a/", whose removal would take it
    // along, and a held "/out/a/" blocks "/out/a/b/". Equal keys match too.
    for (const std::string& held : dirs_)
        if (held.starts_with(key) || key.starts_with(held)) return true;
    return false;
}
ActiveWorkDirs& active_work_dirs() {
    static ActiveWorkDirs dirs;
    return dirs;
}

namespace {

std::optional<system_clock::time_point> modified_at(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);  // links followed
    if (ec) return std::nullopt;
    // File times run on a clock of their own; converted to system time they can be compared with
    // the `now` of the purges.
    return time_point_cast<system_clock::duration>(file_clock::to_sys(t));
}

bool is_upload_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool has_media_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kMedia = {
        "png", "jpg", "jpeg", "gif", "webp", "mp4", "mov", "webm", "wav", "mp3", "m4a", "flac"};
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".png" does not count. A name ending
    // in a dot gives an empty extension, which matches nothing in the table.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string ext = vx::ascii_lower(name.substr(dot + 1));
    for (auto m : kMedia)
        if (ext == m) return true;
    return false;
}

std::optional<std::string> read_utf8(const fs::path& p) {
    auto text = vx::read_file(p, vx::read_limits::kGraph);
    if (!text || !vx::utf8::valid(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::size_t purge_stale_tmp_runs(std::uint64_t hours, Clock::system_time now, const ActiveRuns& active) {
    std::error_code ec;
    fs::directory_iterator it(flow_tmp_dir(), ec);
    if (ec) return 0;
    // The limit in seconds, saturating; beyond what a duration holds nothing is old enough.
    constexpr std::uint64_t kMaxSeconds =
        static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::duration::max()).count());
    // The division tests for overflow before the multiplication can wrap: 24 hours give 86400
    // seconds, while a huge count becomes kMaxSeconds instead of a small wrapped limit that would
    // purge fresh runs.
    const std::uint64_t limit_s = hours > kMaxSeconds / 3600 ? kMaxSeconds : hours * 3600;
    const system_clock::duration limit = seconds(static_cast<seconds::rep>(limit_s));

    std::size_t removed = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        // Each entry has its own error code, so a folder that can't be examined or removed doesn't
        // end the walk, which stops on `ec`.
        std::error_code e2;
        if (!fs::is_directory(p, e2)) continue;
        const std::string name = p.filename().string();
        if (name.starts_with("_") || active.contains(name)) continue;
        auto mtime = modified_at(p);
        if (!mtime || *mtime > now) continue;
        // A folder exactly as old as the limit is kept.
        if (now - *mtime <= limit) continue;
        // remove_all reports failure as the largest uintmax_t value; a folder removed only in part
        // is not counted.
        if (fs::remove_all(p, e2) != static_cast<std::uintmax_t>(-1) && !e2) ++removed;
    }
    return removed;
}

std::size_t purge_stale_tmp_runs(std::uint64_t hours) {
    return purge_stale_tmp_runs(hours, vx::real_clock().system_now(), active_runs());
}

std::string graph_text_with_slashes(std::string_view graph_text) {
    std::string text;
    text.reserve(graph_text.size());
    for (size_t i = 0; i < graph_text.size(); ++i) {
        if (graph_text[i] == '\\') {
            // A pair is consumed as one separator: a\\b and a\b both become a/b, and three
            // backslashes in a row become two slashes.
            if (i + 1 < graph_text.size() && graph_text[i + 1] == '\\') ++i;
            text.push_back('/');
        } else {
            text.push_back(graph_text[i]);
        }
    }
    return text;
}

void collect_upload_references(std::string_view graph_text, std::set<std::string, std::less<>>& names) {
    const std::string text = graph_text_with_slashes(graph_text);
    constexpr std::string_view kMark = "/uploads/";
    for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
        // The name runs to the first character outside the upload alphabet. In "/uploads/a.png"
        // the closing quote ends it and leaves a.png; "/uploads/sub/a.png" yields only sub, which
        // has no media extension and is dropped.
        size_t b = at + kMark.size(), e = b;
        while (e < text.size() && is_upload_name_char(text[e])) ++e;
        std::string_view name(text.data() + b, e - b);
        if (has_media_extension(name)) names.emplace(name);
    }
}

std::size_t purge_unreferenced_uploads(Clock::system_time now) {
    std::error_code ec;
    fs::directory_iterator uploads(uploads_dir(), ec);
    if (ec) return 0;
    const auto max_age = hours(kUploadMaxAgeHours);
    // Without this test, a time close to the clock's minimum would overflow in the subtraction
    // below.
    if (now < system_clock::time_point::min() + max_age) return 0;
    const auto cutoff = now - max_age;

    // The names from the graphs are gathered before the first deletion, since any graph may refer
    // to any upload.
    std::set<std::string, std::less<>> referenced;
    std::error_code gec;
    for (fs::directory_iterator g(graphs_dir(), gec), end; !gec && g != end; g.increment(gec)) {
        if (g->path().extension() != ".json") continue;
        if (auto text = read_utf8(g->path())) collect_upload_references(*text, referenced);
    }

    std::size_t deleted = 0;
    for (fs::directory_iterator end; uploads != end; uploads.increment(ec)) {
        if (ec) break;
        const fs::path p = uploads->path();
        std::error_code e2;
        if (!fs::is_regular_file(p, e2)) continue;
        if (referenced.contains(p.filename().string())) continue;
        auto mtime = modified_at(p);
        // A file exactly at the cutoff is kept, and so is one with a future time, which also lies
        // past the cutoff.
        if (!mtime || *mtime >= cutoff) continue;
        if (fs::remove(p, e2)) ++deleted;
    }
    if (deleted > 0) VX_INFO("vexlume::mcp", msg::kUploadsPurged, deleted, kUploadMaxAgeHours);
    return deleted;
}

std::size_t purge_unreferenced_uploads() { return purge_unreferenced_uploads(vx::real_clock().system_now()); }

std::size_t purge_stale_temp_files(const fs::path& root, Clock::system_time now) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    std::size_t removed = 0;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        // is_regular_file follows links, so a link to a file needs the second test to be left
        // alone.
        if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
        if (!vx::is_unique_sibling_name(it->path().filename().string())) continue;
        auto mtime = modified_at(it->path());
        if (!mtime || *mtime > now || now - *mtime <= kTempFileMaxAge) continue;
        if (fs::remove(it->path(), e2)) ++removed;
    }
    return removed;
}

void hourly_maintenance(std::stop_token stop, Clock& clock, MaintenanceParams params) {
    // What a write cut short by a crash or a kill left behind: no writer of
    // ours runs before this first pass, and a live one keeps its file fresh.
    if (const std::size_t n = purge_stale_temp_files(vx::paths::data_home_dir(), clock.system_now()); n > 0)
        VX_INFO("vexlume", msg::kTempFilesPurged, n);
    // The body runs before the first wait, so a pass happens at start-up, and the interval counts
    // from the end of a pass.
    do {
        // Both purges measure age against this one reading, however long the first takes.
        const auto now = clock.system_now();
        const std::size_t runs = purge_stale_tmp_runs(params.tmp_run_hours, now, active_runs());
        if (runs > 0) VX_INFO("vexlume", msg::kTmpRunsPurged, runs);
        const std::size_t uploads = purge_unreferenced_uploads(now);
        if (params.on_pass) params.on_pass(runs, uploads);
    } while (clock.sleep_for(params.interval, stop));
}

}  // namespace vx::app
