// Row readers of the kernel database: typed column reads into records, in
// column order, failing on the first column of a wrong type.
#include "vx/kernel/records.h"

#include "vx/json.h"
#include "vx/try.h"

namespace vx::kernel {

// Turns query rows into records by column position, so each reader must match the column order of
// the SELECT it is used with. Columns that may be NULL are read with optional_text; the rest must
// hold a value of their type. The asset reader also unpacks a JSON column and cleans the path
// through strip_verbatim_prefix, which turns \\?\C:\a into C:\a and returns other paths unchanged.
std::string strip_verbatim_prefix(std::string_view path) {
    constexpr std::string_view kVerbatim = "\\\\?\\";
    if (path.starts_with(kVerbatim)) path.remove_prefix(kVerbatim.size());
    return std::string(path);
}

// For queries that select a single text column, such as the settings value lookup.
std::expected<std::string, std::string> text_from_row(const Row& row) { return row.text(0); }

std::expected<std::int64_t, std::string> count_from_row(const Row& row) { return row.int64(0); }

std::expected<ComponentRecord, std::string> component_from_row(const Row& row) {
    VX_TRY(id, row.text(0));
    VX_TRY(name, row.text(1));
    VX_TRY(description, row.optional_text(2));
    VX_TRY(html, row.text(3));
    VX_TRY(created_at, row.text(4));
    VX_TRY(updated_at, row.text(5));
    return ComponentRecord{id, name, description, html, created_at, updated_at};
}

std::expected<GeneratorRecord, std::string> generator_from_row(const Row& row) {
    VX_TRY(id, row.text(0));
    VX_TRY(name, row.text(1));
    VX_TRY(doc, row.text(2));
    VX_TRY(created_at, row.text(3));
    VX_TRY(updated_at, row.text(4));
    return GeneratorRecord{id, name, doc, created_at, updated_at};
}

// script_text, timeline_json and cover_path may be NULL, and stay distinct from an empty string in
// the record.
std::expected<ProjectRecord, std::string> project_from_row(const Row& row) {
    VX_TRY(id, row.text(0));
    VX_TRY(title, row.text(1));
    VX_TRY(status, row.text(2));
    VX_TRY(script_text, row.optional_text(3));
    VX_TRY(timeline_json, row.optional_text(4));
    VX_TRY(cover_path, row.optional_text(5));
    VX_TRY(created_at, row.text(6));
    VX_TRY(updated_at, row.text(7));
    return ProjectRecord{id, title, status, script_text, timeline_json, cover_path, created_at, updated_at};
}

std::expected<ProjectAsset, std::string> project_asset_from_row(const Row& row) {
    // The metadata column is read ahead of the others, so a wrong type here is reported before one
    // in column 0.
    VX_TRY(metadata, row.optional_text(4));
    std::string folder;
    std::optional<std::string> content;
    if (metadata) {
        auto parsed = vx::json::parse(*metadata);
        // Metadata that does not parse, or is not an object, does not fail the row: folder stays
        // empty and content unset. Each member is also checked alone, so {"folder":"a","text":5}
        // gives folder "a" and no content.
        if (parsed && parsed->is_object()) {
            auto f = parsed->find("folder");
            if (f != parsed->end() && f->is_string()) folder = f->get<std::string>();
            auto t = parsed->find("text");
            if (t != parsed->end() && t->is_string()) content = t->get<std::string>();
        }
    }
    VX_TRY(id, row.text(0));
    VX_TRY(asset_type, row.text(1));
    VX_TRY(label, row.optional_text(2));
    VX_TRY(file_path, row.text(3));
    file_path = strip_verbatim_prefix(file_path);
    VX_TRY(created_at, row.text(5));
    return ProjectAsset{id, asset_type, label, file_path, folder, content, created_at};
}

// Here status is column 4, after the optional columns, whereas project_from_row expects it at
// column 2; the two readers cannot share a SELECT.
std::expected<ProjectEditSnapshot, std::string> project_snapshot_from_row(const Row& row) {
    VX_TRY(title, row.text(0));
    VX_TRY(script_text, row.optional_text(1));
    VX_TRY(timeline_json, row.optional_text(2));
    VX_TRY(cover_path, row.optional_text(3));
    VX_TRY(status, row.text(4));
    return ProjectEditSnapshot{title, script_text, timeline_json, cover_path, status};
}

std::expected<AssetPathRow, std::string> asset_path_from_row(const Row& row) {
    VX_TRY(id, row.text(0));
    VX_TRY(asset_type, row.text(1));
    VX_TRY(file_path, row.text(2));
    return AssetPathRow{id, asset_type, file_path};
}

// file_path is column 1 here, not 2 as in asset_path_from_row. Both return the path as stored,
// without stripping the verbatim prefix.
std::expected<AgentAssetPathRow, std::string> agent_asset_path_from_row(const Row& row) {
    VX_TRY(id, row.text(0));
    VX_TRY(file_path, row.text(1));
    return AgentAssetPathRow{id, file_path};
}

VX_RECORD_INSTANTIATE(ComponentRecord)
VX_RECORD_INSTANTIATE(GeneratorRecord)
VX_RECORD_INSTANTIATE(ProjectRecord)
VX_RECORD_INSTANTIATE(ProjectAsset)

}  // namespace vx::kernel
