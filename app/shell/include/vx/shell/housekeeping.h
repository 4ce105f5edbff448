// Housekeeping of the flow output folder: stale ephemeral run folders and
// uploads that no saved graph refers to, plus the hourly task that runs both.
// Runs that are queued or running are never purged: the run queue registers
// their execution ids in ActiveRuns while they live, and running jobs their
// work folders in ActiveWorkDirs.
#pragma once

#include "vx/clock.h"
#include "vx/stale_siblings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace vx::app {

// The execution ids of runs that are queued or running right now.
class ActiveRuns {
public:
    void add(std::string execution_id);
    void remove(std::string_view execution_id);
    bool contains(std::string_view execution_id) const;

private:
    mutable std::mutex mu_;
    std::set<std::string, std::less<>> ids_;
};
// The process-wide set the run queue fills.
ActiveRuns& active_runs();

// The work folders (in the output folder) of jobs that run right now; the
// output clean-up leaves every folder that is, holds or lies inside one.
// Folders are compared by their normalised absolute paths, component by component.
class ActiveWorkDirs {
public:
    // Keeps its folder registered until it is destroyed; movable.
    class Guard {
    public:
        Guard(ActiveWorkDirs* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        ActiveWorkDirs* owner_;
        std::string key_;
    };
    [[nodiscard]] Guard hold(const std::filesystem::path& dir);
    bool overlaps(const std::filesystem::path& dir) const;

private:
    mutable std::mutex mu_;
    std::multiset<std::string, std::less<>> dirs_;
};
// The process-wide set the jobs register their work folders in.
ActiveWorkDirs& active_work_dirs();

// Removes every folder in flow_tmp_dir() older (by modification time) than
// `hours` (saturating), whose name does not start with "_" and whose run is not
// active; returns how many were removed. Files, future times and unreadable
// entries are kept. Never fails; creates nothing.
std::size_t purge_stale_tmp_runs(std::uint64_t hours, Clock::system_time now, const ActiveRuns& active);
std::size_t purge_stale_tmp_runs(std::uint64_t hours);

inline constexpr std::uint64_t kUploadMaxAgeHours = 24;

// Deletes the files directly in uploads_dir() older than 24 hours that no
// saved graph (graphs_dir()/*.json) names after "/uploads/"; logs the count
// when above zero and returns it. Folders are never deleted. Never fails.
std::size_t purge_unreferenced_uploads(Clock::system_time now);
std::size_t purge_unreferenced_uploads();

// A saved graph's text with its path separators normalised: "\\" (an escaped
// backslash) and "\" each become "/".
std::string graph_text_with_slashes(std::string_view graph_text);

// The upload names a graph's text refers to (separators normalised, media
// extensions only), added to `names`.
void collect_upload_references(std::string_view graph_text, std::set<std::string, std::less<>>& names);

inline constexpr auto kTempFileMaxAge = vx::kStaleSiblingAge;

// Deletes the files under `root` (links not followed) whose names are the
// hidden siblings of atomic writes (vx::unique_sibling) and that are older
// than an hour; returns how many. Never fails.
std::size_t purge_stale_temp_files(const std::filesystem::path& root, Clock::system_time now);

struct MaintenanceParams {
    Clock::duration interval = std::chrono::hours(1);  // from the end of one pass to the next
    std::uint64_t tmp_run_hours = 24;
    // Called after each pass with the two counts (tests watch the passes).
    std::function<void(std::size_t runs, std::size_t uploads)> on_pass;
};

// The housekeeping loop: the temp-file clean-up of the data home once, a pass
// at once, then one `interval` after the end of
// each pass, timed by `clock`, until `stop` is requested (in the program,
// never). Run it on a task of its own.
void hourly_maintenance(std::stop_token stop, Clock& clock = real_clock(), MaintenanceParams params = {});

}  // namespace vx::app
