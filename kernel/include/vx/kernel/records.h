// Records built from result rows of the kernel database, their row readers and
// the query texts that the system runs through db_query. The studio library's
// rows (components, generators, projects, assets) are also the replies of its
// commands, so they carry their JSON field tables (the keys are the column
// names); what else callers do with the records belongs to the callers.
#pragma once

#include "vx/kernel/db.h"
#include "vx/record.h"

#include <optional>
#include <string>
#include <string_view>

namespace vx::kernel {

// One saved UI component.
struct ComponentRecord {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string html;
    std::string created_at;
    std::string updated_at;
    // Compares the timestamps too, so a record read again after an update can differ through
    // updated_at alone.
    bool operator==(const ComponentRecord&) const = default;
};
VX_RECORD(ComponentRecord,
    vx::field("id", &ComponentRecord::id),
    vx::field("name", &ComponentRecord::name),
    vx::field("description", &ComponentRecord::description),
    vx::field("html", &ComponentRecord::html),
    vx::field("created_at", &ComponentRecord::created_at),
    vx::field("updated_at", &ComponentRecord::updated_at))
VX_RECORD_EXTERN(ComponentRecord)

// One published generator: a flow document kept as text, never parsed here.
struct GeneratorRecord {
    std::string id;
    std::string name;
    std::string doc;
    std::string created_at;
    std::string updated_at;
    bool operator==(const GeneratorRecord&) const = default;
};
VX_RECORD(GeneratorRecord,
    vx::field("id", &GeneratorRecord::id),
    vx::field("name", &GeneratorRecord::name),
    vx::field("doc", &GeneratorRecord::doc),
    vx::field("created_at", &GeneratorRecord::created_at),
    vx::field("updated_at", &GeneratorRecord::updated_at))
VX_RECORD_EXTERN(GeneratorRecord)

// One row of the studio projects table (keys are the column names).
struct ProjectRecord {
    std::string id;
    std::string title;
    std::string status;
    std::optional<std::string> script_text;
    std::optional<std::string> timeline_json;  // JSON text, kept verbatim
    std::optional<std::string> cover_path;
    std::string created_at;
    std::string updated_at;
    bool operator==(const ProjectRecord&) const = default;
};
// The project's fields for the table of ProjectRecord and of a record
// derived from it, which writes them first.
#define VX_PROJECT_RECORD_FIELDS(T)                                                              \
    vx::field<T>("id", &T::id), vx::field<T>("title", &T::title), vx::field<T>("status", &T::status), \
        vx::field<T>("script_text", &T::script_text), vx::field<T>("timeline_json", &T::timeline_json), \
        vx::field<T>("cover_path", &T::cover_path), vx::field<T>("created_at", &T::created_at),        \
        vx::field<T>("updated_at", &T::updated_at)
// The macro passes T explicitly because for a derived T the expression &T::id still has the type
// of a pointer to a ProjectRecord member, from which the derived type could not be deduced.
VX_RECORD(ProjectRecord, VX_PROJECT_RECORD_FIELDS(ProjectRecord))
VX_RECORD_EXTERN(ProjectRecord)

// One row of the studio assets table.
struct ProjectAsset {
    std::string id;
    std::string asset_type;
    std::optional<std::string> label;
    std::string file_path;
    // folder and content have no column of their own: kProjectAssets selects the metadata text and
    // both come out of it. The field order here is therefore not the column order, seven fields
    // standing against six columns.
    std::string folder;                  // metadata "folder" when a string, else ""
    std::optional<std::string> content;  // metadata "text" when a string
    std::string created_at;
    bool operator==(const ProjectAsset&) const = default;
};
VX_RECORD(ProjectAsset,
    vx::field("id", &ProjectAsset::id),
    vx::field("asset_type", &ProjectAsset::asset_type),
    vx::field("label", &ProjectAsset::label),
    vx::field("file_path", &ProjectAsset::file_path),
    vx::field("folder", &ProjectAsset::folder),
    vx::field("content", &ProjectAsset::content),
    vx::field("created_at", &ProjectAsset::created_at))
VX_RECORD_EXTERN(ProjectAsset)

struct ProjectEditSnapshot {
    // These are the five values that kProjectUpdate writes besides updated_at, in the same order
    // except for where status is declared relative to nothing else: it is last in both. A caller
    // can read them, change some and bind them all again.
    std::string title;
    std::optional<std::string> script_text, timeline_json, cover_path;
    std::string status;
};

// file_path is plain text, not optional: kAssetPaths filters out NULL and '' before a row gets
// here.
struct AssetPathRow {
    std::string id, asset_type, file_path;
};

struct AgentAssetPathRow {
    std::string id, file_path;
};

// `path` without a leading Windows verbatim prefix "\\?\" (left by older
// versions in stored paths); "\\?\" alone gives "". Any other text unchanged.
std::string strip_verbatim_prefix(std::string_view path);

// Row readers.
std::expected<std::string, std::string> text_from_row(const Row& row);    // column 0
// Suits COUNT(*) queries such as kProjectExists, which yield one row even when nothing matches.
// Absence is then the value 0, not an empty result.
std::expected<std::int64_t, std::string> count_from_row(const Row& row);  // column 0
// Row gives access by column index only, so a reader depends on the column order of its SELECT.
// Reordering a column list in sql below means changing its reader too.
std::expected<ComponentRecord, std::string> component_from_row(const Row& row);
std::expected<GeneratorRecord, std::string> generator_from_row(const Row& row);
std::expected<ProjectRecord, std::string> project_from_row(const Row& row);
std::expected<ProjectAsset, std::string> project_asset_from_row(const Row& row);
std::expected<ProjectEditSnapshot, std::string> project_snapshot_from_row(const Row& row);
std::expected<AssetPathRow, std::string> asset_path_from_row(const Row& row);
std::expected<AgentAssetPathRow, std::string> agent_asset_path_from_row(const Row& row);

// The queries, with their readers above.
namespace sql {
// A key that was never stored gives no row, so db_query returns an empty vector rather than a
// failure.
inline constexpr std::string_view kSettingValue = "SELECT value FROM settings WHERE key = ?1";
inline constexpr std::string_view kDataHomeSetting = "SELECT value FROM settings WHERE key = 'data.home'";
inline constexpr std::string_view kWorkspaceSetting = "SELECT value FROM settings WHERE key = 'workspace.path'";
// ON CONFLICT(key) needs a uniqueness constraint on key, or SQLite rejects the statement.
// excluded.value is the value the INSERT tried to store: binding "data.home" and "/b" over a
// stored "/a" leaves one row holding "/b".
inline constexpr std::string_view kSettingUpsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// Importing a path again refreshes imported_at instead of adding a second row.
inline constexpr std::string_view kWorkspaceImportUpsert =
    "INSERT INTO workspace_imports (path, imported_at) VALUES (?1, ?2)\n"
    "         ON CONFLICT(path) DO UPDATE SET imported_at = excluded.imported_at";
inline constexpr std::string_view kWorkspaceImportPaths = "SELECT path FROM workspace_imports";
// Read with asset_path_from_row: a "text" row's file_path names no file of its own.
inline constexpr std::string_view kAssetFileOfProject =
    "SELECT id, asset_type, file_path FROM assets WHERE id = ?1 AND project_id = ?2";
// Unlike kAgentAssetPaths, this does not filter out NULL or '' paths.
inline constexpr std::string_view kAgentAssetFiles = "SELECT file_path FROM agent_assets";
inline constexpr std::string_view kComponentList =
    "SELECT id, name, description, html, created_at, updated_at\n"
    "         FROM components ORDER BY created_at DESC";
// Sorted by updated_at, which kGeneratorRename and kGeneratorUpdate both set, so an edited
// generator moves up the list. kComponentList sorts by created_at, and an edit leaves its order
// alone.
inline constexpr std::string_view kGeneratorList =
    "SELECT id, name, doc, created_at, updated_at\n"
    "         FROM generators ORDER BY updated_at DESC";
// kProjectById and kProjectList spell out the same eight columns again. Change all three together,
// along with project_from_row.
inline constexpr std::string_view kProjectColumns =
    "id, title, status, script_text, timeline_json, cover_path, created_at, updated_at";
inline constexpr std::string_view kProjectById =
    "SELECT id, title, status, script_text, timeline_json, cover_path, created_at, updated_at"
    " FROM projects WHERE id = ?1";
inline constexpr std::string_view kProjectList =
    "SELECT id, title, status, script_text, timeline_json, cover_path, created_at, updated_at"
    " FROM projects ORDER BY created_at DESC";
inline constexpr std::string_view kProjectEditSnapshot =
    "SELECT title, script_text, timeline_json, cover_path, status FROM projects WHERE id = ?1";
inline constexpr std::string_view kProjectAssets =
    "SELECT id, asset_type, label, file_path, metadata, created_at FROM assets\n"
    "         WHERE project_id = ?1 ORDER BY created_at DESC";
// Covers all projects and can include 'text' rows; asset_type is selected so that the caller can
// tell them apart.
inline constexpr std::string_view kAssetPaths =
    "SELECT id, asset_type, file_path FROM assets WHERE file_path IS NOT NULL AND file_path != ''";
inline constexpr std::string_view kAgentAssetPaths =
    "SELECT id, file_path FROM agent_assets WHERE file_path IS NOT NULL AND file_path != ''";
inline constexpr std::string_view kProjectExists = "SELECT COUNT(*) FROM projects WHERE id = ?1";
// The studio library's writes.
inline constexpr std::string_view kProjectInsert =
    "INSERT INTO projects (id, title, status, created_at, updated_at) VALUES (?1, ?2, 'draft', ?3, ?3)";
// Writes all five values each time, so binding NULL for script_text, timeline_json or cover_path
// clears it. To change one field, pass the others back from kProjectEditSnapshot. The id is bound
// last, as ?7; an unknown id changes 0 rows and is no SQL error.
inline constexpr std::string_view kProjectUpdate =
    "UPDATE projects SET title = ?1, script_text = ?2, timeline_json = ?3, cover_path = ?4, status = ?5,"
    " updated_at = ?6 WHERE id = ?7";
// Removes rows only. A caller that also wants the files gone has to read their paths before
// running this.
inline constexpr std::string_view kProjectAssetsDelete = "DELETE FROM assets WHERE project_id = ?1";
inline constexpr std::string_view kProjectDelete = "DELETE FROM projects WHERE id = ?1";
// OR IGNORE skips a row that breaks a uniqueness, NOT NULL or CHECK constraint without an error,
// and the change count is then 0. A foreign key violation still fails.
inline constexpr std::string_view kAssetInsert =
    "INSERT OR IGNORE INTO assets (id, project_id, asset_type, label, file_path, metadata, created_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The project_id condition keeps the edit inside one project: a valid id paired with another
// project changes 0 rows.
inline constexpr std::string_view kAssetLabelUpdate =
    "UPDATE assets SET label = ?1 WHERE id = ?2 AND project_id = ?3";
inline constexpr std::string_view kAssetOfProjectDelete = "DELETE FROM assets WHERE id = ?1 AND project_id = ?2";
// Goes by id alone, which suits rows from kAssetPaths, as that query returns no project_id.
inline constexpr std::string_view kAssetDelete = "DELETE FROM assets WHERE id = ?1";
inline constexpr std::string_view kAssetPathUpdate = "UPDATE assets SET file_path = ?1 WHERE id = ?2";
inline constexpr std::string_view kAgentAssetDelete = "DELETE FROM agent_assets WHERE id = ?1";
inline constexpr std::string_view kAgentAssetPathUpdate = "UPDATE agent_assets SET file_path = ?1 WHERE id = ?2";
// A row with a NULL asset_type is left out as well, because NULL != 'text' is not true in SQL.
inline constexpr std::string_view kFileAssetPaths = "SELECT file_path FROM assets WHERE asset_type != 'text'";
// Four bound values fill five columns: ?4 goes into both timestamps, so a new generator starts
// with them equal.
inline constexpr std::string_view kGeneratorInsert =
    "INSERT INTO generators (id, name, doc, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)";
inline constexpr std::string_view kGeneratorRename =
    "UPDATE generators SET name = ?1, updated_at = ?2 WHERE id = ?3";
inline constexpr std::string_view kGeneratorUpdate = "UPDATE generators SET doc = ?1, updated_at = ?2 WHERE id = ?3";
inline constexpr std::string_view kGeneratorDelete = "DELETE FROM generators WHERE id = ?1";
// The id is ?5 here but ?1 in kComponentInsert, so the two parameter lists cannot be shared.
inline constexpr std::string_view kComponentUpdate =
    "UPDATE components SET name = ?1, description = ?2, html = ?3, updated_at = ?4 WHERE id = ?5";
inline constexpr std::string_view kComponentInsert =
    "INSERT INTO components (id, name, description, html, created_at, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?5)";
inline constexpr std::string_view kComponentDelete = "DELETE FROM components WHERE id = ?1";
// None of the readers above is declared for these four columns, so db_query needs a reader from
// its caller.
inline constexpr std::string_view kPipelineStatus =
    "SELECT current_step, status, progress, error FROM pipelines WHERE project_id = ?1";
}  // namespace sql

}  // namespace vx::kernel
