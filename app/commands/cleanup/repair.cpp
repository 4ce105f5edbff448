// The repair of the paths stored in agent_assets and assets: a row whose file
// exists gets the file's normal absolute path; in the purging pass a row whose
// file is missing is deleted, but only when the folder that should hold it can
// be listed, so an unmounted disk or an unreadable folder empties nothing.
#include "vx/cleanup/cleanup.h"
#include "vx/cleanup/cleanup_messages.h"

#include "vx/kernel/records.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"

namespace fs = std::filesystem;

namespace vx::app::cleanup {
namespace {

struct Table {
    std::string_view remove, rewrite, removed_line, repaired_line;
};
constexpr Table kAgentTable{kernel::sql::kAgentAssetDelete, kernel::sql::kAgentAssetPathUpdate,
                            msg::kAgentRowRemoved, msg::kAgentRowRepaired};
constexpr Table kAssetTable{kernel::sql::kAssetDelete, kernel::sql::kAssetPathUpdate, msg::kAssetRowRemoved,
                            msg::kAssetRowRepaired};

// Whether the folder that would hold `stored` exists and can be listed.
bool parent_listable(const std::string& stored) {
    auto full = vx::paths::normalize_path(fs::path(kernel::strip_verbatim_prefix(stored)));
    if (!full || !full->has_parent_path()) return false;
    std::error_code ec;
    fs::directory_iterator listing(full->parent_path(), ec);
    return !ec;
}

void judge(const kernel::Db& db, const Table& table, Repair mode, const std::string& id, const std::string& stored,
           records::PurgeReport& report) {
    auto resolved = existing_abs_path(stored);
    if (!resolved) {
        if (mode != Repair::purge || !parent_listable(stored)) return;
        if (kernel::db_execute(db, table.remove, {id})) {
            ++report.removed;
            VX_INFO(msg::kLogTarget, fmt::runtime(table.removed_line), stored);
        }
        return;
    }
    std::string text = vx::utf8::lossy(resolved->string());
    if (text == kernel::strip_verbatim_prefix(stored)) return;
    if (kernel::db_execute(db, table.rewrite, {text, id})) {
        ++report.repaired;
        VX_INFO(msg::kLogTarget, fmt::runtime(table.repaired_line), stored, text);
    }
}

}  // namespace

records::PurgeReport repair_asset_paths(const kernel::Kernel& kernel, Repair mode) {
    records::PurgeReport report;
    const auto db = kernel.db();
    if (!db) return report;
    auto agents = kernel::db_query(*db, kernel::sql::kAgentAssetPaths, {},
                                   kernel::RowReader<kernel::AgentAssetPathRow>(kernel::agent_asset_path_from_row));
    if (!agents) {
        VX_WARN(msg::kLogTarget, msg::kAgentReadFailed, agents.error());
        return report;
    }
    for (const auto& row : *agents) judge(*db, kAgentTable, mode, row.id, row.file_path, report);
    auto assets = kernel::db_query(*db, kernel::sql::kAssetPaths, {},
                                   kernel::RowReader<kernel::AssetPathRow>(kernel::asset_path_from_row));
    if (!assets) {
        VX_WARN(msg::kLogTarget, msg::kAssetsReadFailed, assets.error());
        return report;
    }
    for (const auto& row : *assets)
        if (row.asset_type != "text") judge(*db, kAssetTable, mode, row.id, row.file_path, report);
    return report;
}

records::PurgeReport purge_dead_assets(const kernel::Kernel& kernel) {
    const records::PurgeReport report = repair_asset_paths(kernel, Repair::purge);
    VX_INFO(msg::kLogTarget, msg::kPurgeDone, report.repaired, report.removed);
    return report;
}

}  // namespace vx::app::cleanup
