// The clean-up of the output folder and the repair of stored asset paths.
// The walk removes work folders, debug files and (on request only) outputs
// older than 90 days at the folder's top level; it never removes a file the
// user keeps (project assets, agent assets, imports, files saved graphs name)
// nor the work folder of a job that is running.
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/records/reply_records.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vx::app::cleanup {

inline constexpr unsigned kMaxAgeDays = 90;

// "work", "work" and digits, or a name longer than four ending "_work" or ".work".
bool is_work_dir_name(std::string_view name);
// Ends (any ASCII case) with .log, .py, .jsonl, .npy, .err or .onnx.data.
bool is_debug_file_name(std::string_view name);
// Ends (any ASCII case) with .wav, .mp3, .mp4, .png, .jpg, .jpeg, .json or .onnx.
bool is_stale_output_name(std::string_view name);

// Normalised absolute paths (and, for existing files, their real paths).
using PathSet = std::unordered_set<std::string>;

// The files no rule may remove: agent assets, file-backed project assets,
// workspace imports and the absolute paths under the data home that saved
// graphs name. Nothing when the database is missing or a query fails.
std::optional<PathSet> protected_paths(const kernel::Kernel& kernel);
// The paths under `data_home` that a saved graph's text names, added to `out`.
void collect_graph_paths(std::string_view graph_text, const std::filesystem::path& data_home, PathSet& out);

enum class Rules {
    startup,   // work folders and debug files
    on_request // and stale outputs
};

// One walk of `root`. Without a protected set only work folders are removed.
records::CleanupReport clean_output_dir(const std::filesystem::path& root, unsigned days,
                                        const std::optional<PathSet>& keep, Rules rules);

// The command: the whole walk of the output folder; never fails.
records::CleanupReport cleanup_cache(const kernel::Kernel& kernel);
// The start-up pass (no stale-output rule) and its summary line.
void startup_cleanup(const kernel::Kernel& kernel);
std::string startup_summary(const records::CleanupReport& report);

enum class Repair {
    normalise,  // rewrite paths of existing files; delete nothing
    purge       // and delete rows whose file is missing from a listable folder
};
// One pass over the file-backed rows of agent_assets and assets; never fails.
records::PurgeReport repair_asset_paths(const kernel::Kernel& kernel, Repair mode);
// The command: the purging pass and its summary line.
records::PurgeReport purge_dead_assets(const kernel::Kernel& kernel);

}  // namespace vx::app::cleanup
