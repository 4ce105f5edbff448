// The asset rows of a project: a batch registers files where they lie (by the
// normal absolute path of an existing file or folder) and text snippets; a
// label changes; a row goes, with its regular file on request (a text
// snippet's path is not its own file and is never deleted).
#include "vx/project/project.h"
#include "vx/project/project_messages.h"

#include "vx/clock.h"
#include "vx/json.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/kernel/records.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/records/plugin_records.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"
#include "vx/uuid.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace vx::app::project {
namespace {

// Writes, relabels and deletes asset rows through the kernel's database, and each call fails at
// once when there is none. A save checks the project first and then runs one insert per input, so
// a database error midway leaves the earlier rows in place. Update and delete pass both the asset
// id and the project id and read a change count of zero as a missing asset. Deletion learns the
// file path before the row goes and touches the disk only after the row is gone.
std::unexpected<std::string> asset_failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Absent, empty and whitespace-only texts are treated alike.
bool blank(const std::optional<std::string>& s) { return !s || vx::paths::trim_white_space(*s).empty(); }

// The metadata text of one input, or NULL when it has no member.
kernel::SqlValue metadata_of(const ProjectAssetInput& in, bool text_asset) {
    Json meta = Json::object();
    if (!blank(in.folder)) {
        // Separators are unified, so day1\take\2 is stored as day1/take/2. Surrounding spaces are
        // kept, because trimming serves only the blank test.
        std::string folder = *in.folder;
        std::ranges::replace(folder, '\\', '/');
        meta["folder"] = std::move(folder);
    }
    // Content given with any other asset type is dropped.
    if (text_asset && !blank(in.content)) meta["text"] = *in.content;
    if (meta.empty()) return nullptr;
    return vx::json::write(meta);
}

}  // namespace

Result<std::uint64_t> save_assets(const kernel::Kernel& kernel, const SaveAssetsRequest& request) {
    const auto db = kernel.db();
    if (!db) return asset_failure(kernel::msg::kDatabaseNotAvailable);
    // Taken once, so that all rows of a batch carry the same time.
    const std::string now = records::rfc3339_utc(vx::real_clock().system_now());
    auto count = kernel::db_query(*db, kernel::sql::kProjectExists, {request.projectId},
                                  kernel::RowReader<std::int64_t>(kernel::count_from_row));
    if (!count) return std::unexpected(std::move(count.error()));
    // Comes before the loop, so an unknown project fails even with an empty batch.
    if (count->empty() || count->front() < 1) return asset_failure(msg::kNoProject);
    std::uint64_t total = 0;
    for (const ProjectAssetInput& in : request.assets) {
        // For a text asset the path is stored exactly as given, with no check on disk; it may be
        // empty.
        const bool text_asset = in.assetType == "text";
        std::string file_path = in.filePath;
        if (!text_asset) {
            // A missing file costs only its own row: of six inputs with one missing, five are
            // inserted and the call still succeeds.
            auto resolved = existing_abs_path(in.filePath);
            if (!resolved) {
                VX_WARN(msg::kLogTarget, msg::kMissingFile, in.filePath);
                continue;
            }
            file_path = vx::utf8::lossy(resolved->string());
        }
        auto done = kernel::db_execute(*db, kernel::sql::kAssetInsert,
                                       {vx::uuid_v4(), request.projectId, in.assetType, in.label, file_path,
                                        metadata_of(in, text_asset), now});
        if (!done) return std::unexpected(std::move(done.error()));
        total += *done;
    }
    return total;
}

Result<void> update_asset(const kernel::Kernel& kernel, const std::string& project_id, const std::string& asset_id,
                          const std::string& label) {
    const auto db = kernel.db();
    if (!db) return asset_failure(kernel::msg::kDatabaseNotAvailable);
    auto changed = kernel::db_execute(*db, kernel::sql::kAssetLabelUpdate, {label, asset_id, project_id});
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Setting the label a row already has still counts as one changed row, so zero means that no
    // row has this id in this project.
    if (*changed == 0) return asset_failure(msg::kNoAsset);
    return {};
}

Result<void> delete_asset(const kernel::Kernel& kernel, const std::string& project_id, const std::string& asset_id,
                          bool delete_file) {
    const auto db = kernel.db();
    if (!db) return asset_failure(kernel::msg::kDatabaseNotAvailable);
    std::optional<std::string> file;
    if (delete_file) {
        // The path must be read now, as the row that holds it is deleted below.
        auto rows = kernel::db_query(*db, kernel::sql::kAssetFileOfProject, {asset_id, project_id},
                                     kernel::RowReader<kernel::AssetPathRow>(kernel::asset_path_from_row));
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (!rows->empty() && rows->front().asset_type != "text") file = std::move(rows->front().file_path);
    }
    auto changed = kernel::db_execute(*db, kernel::sql::kAssetOfProjectDelete, {asset_id, project_id});
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Returning here keeps the file on disk when the asset belongs to another project.
    if (*changed == 0) return asset_failure(msg::kNoAsset);
    // A path that names a folder is left alone. Errors go into ec and are not reported: the row is
    // already gone, so a file that is missing or cannot be removed does not turn the call into a
    // failure.
    if (file && !file->empty()) {
        std::error_code ec;
        const fs::path p(*file);
        if (fs::is_regular_file(p, ec)) fs::remove(p, ec);
    }
    return {};
}

}  // namespace vx::app::project
