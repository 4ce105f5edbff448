// The walk of the output folder: work folders (whatever their age, unless a
// running job holds them or a kept file lies inside), debug files at the top
// and one level down, and on request outputs older than the age limit at the
// top level only. Every failure only means that less is removed.
#include "vx/cleanup/cleanup.h"
#include "vx/ascii.h"
#include "vx/cleanup/cleanup_messages.h"

#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/kernel/records.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/shell/housekeeping.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

namespace fs = std::filesystem;

namespace vx::app::cleanup {
namespace {

using records::CleanupReport;
using Cutoff = fs::file_time_type;

// Only `name` is lowered, so the entries of `endings` must be lower case themselves: "RUN.LOG"
// matches ".log", but an ending written ".LOG" could never match.
bool ends_with_any(std::string_view name, std::span<const std::string_view> endings) {
    const std::string lower = vx::ascii_lower(name);
    return std::ranges::any_of(endings, [&](std::string_view e) { return lower.ends_with(e); });
}

// Used for matching names only; deletion works on the original path, so a name that is not valid
// UTF-8 can still be removed.
std::string name_of(const fs::path& p) { return vx::utf8::lossy(p.filename().string()); }

// The forms under which `p` may stand in the protected set.
std::array<std::string, 2> keys_of(const fs::path& p) {
    // Slot 0 is the normalised spelling, slot 1 the path with symlinks resolved. `canonical` needs
    // an existing file, so slot 1 stays empty for a missing one; callers must skip empty keys.
    std::array<std::string, 2> keys;
    if (auto n = vx::paths::normalize_path(p)) keys[0] = n->string();
    std::error_code ec;
    if (auto real = fs::canonical(p, ec); !ec) keys[1] = real.string();
    return keys;
}

// Stores both spellings, so a file recorded through a symlinked folder is still recognised when
// the walk reaches it by its real path.
void add_keys(const fs::path& p, PathSet& set) {
    for (auto& k : keys_of(p))
        if (!k.empty()) set.insert(std::move(k));
}

// One matching spelling is enough to keep the file.
bool is_kept(const fs::path& file, const PathSet& keep) {
    return std::ranges::any_of(keys_of(file), [&](const std::string& k) { return !k.empty() && keep.contains(k); });
}

// Whether a kept file lies anywhere below `dir`.
bool holds_kept(const fs::path& dir, const PathSet& keep) {
    // Scans the whole set, since a hash set cannot be searched by prefix.
    for (std::string k : keys_of(dir)) {
        if (k.empty()) continue;
        // The slash limits the match to whole folder names: without it "/out/work1" would also
        // match "/out/work10/a.png".
        k.push_back('/');
        if (std::ranges::any_of(keep, [&](const std::string& p) { return p.starts_with(k); })) return true;
    }
    return false;
}

// Adds up sizes recursively; a subfolder that cannot be opened makes the whole result an error
// rather than a partial sum.
std::expected<std::uint64_t, std::error_code> dir_size(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec);
    std::uint64_t total = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        const fs::path p = it->path();
        std::error_code se;
        const auto followed = fs::status(p, se);
        const bool link = it->is_symlink(se);
        // Links count with their own size and are not entered, so a link to a parent folder cannot
        // cause endless recursion.
        if (se || !fs::is_directory(followed) || link) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
            continue;
        }
        auto sub = dir_size(p);
        if (!sub) return sub;
        total += *sub;
    }
    return total;
}

// Without a cutoff the age is not looked at. With one, a file written exactly at the cutoff still
// goes, and a file whose time cannot be read stays.
bool remove_file_counted(const fs::path& p, std::optional<Cutoff> stale_cutoff, CleanupReport& report) {
    std::error_code ec;
    if (stale_cutoff) {
        const auto written = fs::last_write_time(p, ec);
        if (ec || written > *stale_cutoff) return false;
    }
    // The size has to be read while the file still exists.
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) report.bytesFreed += static_cast<std::uint64_t>(st.st_size);
    // `remove` returns false without an error when the file is already gone, so only a file
    // deleted by this call is counted.
    if (!fs::remove(p, ec) || ec) return false;
    ++report.filesRemoved;
    return true;
}

// State of one walk. `keep` is a reference, so the caller's set must outlive the walk; an empty
// optional means the protected files are unknown, which differs from a set with no entries.
struct Walk {
    const std::optional<PathSet>& keep;
    Rules rules;
    Cutoff cutoff;
    CleanupReport report;

    void remove_work_dir(const fs::path& dir) {
        // This check comes first and does not depend on `keep`, so a running job's folder stays
        // even when the protected set is unavailable.
        if (active_work_dirs().overlaps(dir)) return;
        if (keep && holds_kept(dir, *keep)) return;
        // A failed measurement only leaves the bytes out of the report; the removal still goes
        // ahead.
        if (auto size = dir_size(dir)) report.bytesFreed += *size;
        std::error_code ec;
        // `remove_all` deletes links inside the folder as links and leaves their targets alone.
        fs::remove_all(dir, ec);
        if (ec) return;
        ++report.dirsRemoved;
        VX_INFO(msg::kLogTarget, msg::kRemovedWorkDir, vx::utf8::lossy(dir.string()));
    }

    // A debug file at the top or one level down; never without the protected set.
    void remove_debug_file(const fs::path& p) {
        if (!keep || is_kept(p, *keep)) return;
        if (remove_file_counted(p, std::nullopt, report))
            VX_INFO(msg::kLogTarget, msg::kRemovedDebugFile, vx::utf8::lossy(p.string()));
    }

    // The only rule with an age limit, and it needs all three: an on-request walk, a known
    // protected set and a file outside that set.
    void remove_stale_file(const fs::path& p) {
        if (rules != Rules::on_request || !keep || is_kept(p, *keep)) return;
        if (remove_file_counted(p, cutoff, report))
            VX_INFO(msg::kLogTarget, msg::kRemovedStaleFile, vx::utf8::lossy(p.string()));
    }

    // Handles one ordinary subfolder and goes no deeper. Old outputs are not tested here:
    // "proj/a.log" can go, "proj/a.wav" stays.
    void look_into(const fs::path& folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return;
            const fs::path p = it->path();
            std::error_code se;
            const auto followed = fs::status(p, se);
            const bool link = fs::is_symlink(fs::symlink_status(p, se));
            if (!se && fs::is_directory(followed) && !link && is_work_dir_name(name_of(p))) {
                remove_work_dir(p);
                continue;
            }
            if (se || fs::is_directory(followed) || link || !fs::exists(followed)) continue;
            if (is_debug_file_name(name_of(p))) remove_debug_file(p);
        }
    }

    void run(const fs::path& root) {
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        if (ec) return;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return;
            const fs::path p = it->path();
            const std::string name = name_of(p);
            std::error_code se;
            const auto type = it->symlink_status(se).type();
            // Links at the top level are skipped, so the walk does not follow one out of the
            // output folder.
            if (se || type == fs::file_type::symlink) continue;
            if (type == fs::file_type::directory) {
                // The top-level "flow" folder is passed over whole, including any work folders or
                // debug files in it.
                if (name == "flow") continue;
                if (is_work_dir_name(name))
                    remove_work_dir(p);
                else
                    look_into(p);
            } else if (is_debug_file_name(name)) {
                remove_debug_file(p);
            } else if (is_stale_output_name(name)) {
                remove_stale_file(p);
            }
        }
    }
};

}  // namespace

// Case matters here, unlike in the file name rules. "work12" and "clip_work" match; "workspace"
// and "Work" do not.
bool is_work_dir_name(std::string_view name) {
    if (name == "work") return true;
    if (name.starts_with("work") && name.size() > 4 &&
        std::ranges::all_of(name.substr(4), [](unsigned char c) { return std::isdigit(c); }))
        return true;
    return name.size() > 4 && (name.ends_with("_work") || name.ends_with(".work"));
}

// These files go at any age, so an ending listed here is stricter than one in the stale list:
// "m.onnx.data" is removed at once, "m.onnx" only after the age limit.
bool is_debug_file_name(std::string_view name) {
    static constexpr std::string_view kEndings[] = {".log", ".py", ".jsonl", ".npy", ".err", ".onnx.data"};
    return ends_with_any(name, kEndings);
}

// Judges the name alone; the age is tested later in `remove_file_counted`.
bool is_stale_output_name(std::string_view name) {
    static constexpr std::string_view kEndings[] = {".wav", ".mp3", ".mp4", ".png", ".jpg", ".jpeg", ".json", ".onnx"};
    return ends_with_any(name, kEndings);
}

// Searches the raw text instead of parsing the JSON, so a path is found in whatever field it
// stands.
void collect_graph_paths(std::string_view graph_text, const fs::path& data_home, PathSet& out) {
    const std::string text = graph_text_with_slashes(graph_text);
    std::vector<std::string> marks;
    // Both spellings of the data home are searched for. The trailing slash keeps "/data" from
    // matching "/data2/a.png".
    for (const std::string& k : keys_of(data_home))
        if (!k.empty()) marks.push_back(k + "/");
    for (const std::string& mark : marks) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            // The path runs to the next quote or control character, so spaces belong to it: with
            // home "/data", the text "/data/my out/a.png" in quotes yields that full path.
            size_t e = at + mark.size();
            while (e < text.size() && static_cast<unsigned char>(text[e]) >= 0x20 && text[e] != '"') ++e;
            add_keys(fs::path(text.substr(at, e - at)), out);
        }
    }
}

// Gathers keys from three queries and then from the saved graphs.
std::optional<PathSet> protected_paths(const kernel::Kernel& kernel) {
    const auto db = kernel.db();
    if (!db) return std::nullopt;
    PathSet set;
    const kernel::RowReader<std::string> text = kernel::text_from_row;
    for (std::string_view query : {kernel::sql::kAgentAssetFiles, kernel::sql::kFileAssetPaths,
                                   kernel::sql::kWorkspaceImportPaths}) {
        auto rows = kernel::db_query(*db, query, {}, text);
        // One failed query discards everything gathered so far, because a partial set would make
        // kept files look removable.
        if (!rows) return std::nullopt;
        for (const std::string& p : *rows)
            if (!vx::paths::trim_white_space(p).empty()) add_keys(fs::path(kernel::strip_verbatim_prefix(p)), set);
    }
    const fs::path home = vx::paths::data_home_dir();
    std::error_code ec;
    for (fs::directory_iterator g(graphs_dir(), ec), end; !ec && g != end; g.increment(ec)) {
        if (g->path().extension() != ".json") continue;
        auto graph = vx::read_file(g->path(), vx::read_limits::kGraph);
        if (graph && vx::utf8::valid(*graph)) collect_graph_paths(*graph, home, set);
    }
    return set;
}

// The cutoff is fixed once before the walk, so every file is measured against the same moment. For
// 90 days the age is 90 * 86,400 = 7,776,000 seconds.
CleanupReport clean_output_dir(const fs::path& root, unsigned days, const std::optional<PathSet>& keep, Rules rules) {
    const auto age = std::chrono::seconds(std::int64_t{days} * 86'400);
    Walk walk{keep, rules, fs::file_time_type::clock::now() - age, {}};
    walk.run(root);
    return walk.report;
}

CleanupReport cleanup_cache(const kernel::Kernel& kernel) {
    const fs::path root = output_dir();
    std::error_code ec;
    // A missing output folder gives an empty report before the database is queried.
    if (!fs::exists(fs::status(root, ec)) || ec) return {};
    return clean_output_dir(root, kMaxAgeDays, protected_paths(kernel), Rules::on_request);
}

// Bytes are divided by 1,048,576, so 1,572,864 bytes show as "1.5 MB".
std::string startup_summary(const CleanupReport& r) {
    return fmt::format(msg::kStartupSummary, r.dirsRemoved, r.filesRemoved,
                       static_cast<double>(r.bytesFreed) / 1'048'576.0);
}

// Does the same as `cleanup_cache` under the start-up rules, with the report going to the log;
// without an output folder no summary is written.
void startup_cleanup(const kernel::Kernel& kernel) {
    const fs::path root = output_dir();
    std::error_code ec;
    if (!fs::exists(fs::status(root, ec)) || ec) return;
    const CleanupReport report = clean_output_dir(root, kMaxAgeDays, protected_paths(kernel), Rules::startup);
    VX_INFO(msg::kLogTarget, "{}", startup_summary(report));
}

}  // namespace vx::app::cleanup
