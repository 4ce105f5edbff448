// Studio projects (rows of `projects`) and their assets (rows of `assets`):
// media files registered where they lie, by their normal absolute paths, and
// text snippets. Nothing here copies, moves or changes a file, except that
// deleting an asset may delete its file on request.
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/kernel/records.h"
#include "vx/record.h"
#include "vx/records/reply_records.h"
#include "vx/requests/studio.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::project {

template <class T>
using Result = std::expected<T, std::string>;

// A project with its assets, as get_project gives it: the keys of
// kernel::ProjectRecord, then "assets".
struct ProjectDetail : kernel::ProjectRecord {
    std::vector<kernel::ProjectAsset> assets;
    bool operator==(const ProjectDetail&) const = default;
};
VX_RECORD(ProjectDetail, VX_PROJECT_RECORD_FIELDS(ProjectDetail), vx::field("assets", &ProjectDetail::assets))
VX_RECORD_EXTERN(ProjectDetail)

// Projects.
Result<kernel::ProjectRecord> create_project(const kernel::Kernel& kernel, const CreateProjectRequest& request);
Result<std::vector<kernel::ProjectRecord>> list_projects(const kernel::Kernel& kernel);
// Rewrites the stored paths of files that exist first; deletes no row.
Result<ProjectDetail> get_project(const kernel::Kernel& kernel, const std::string& id);
Result<kernel::ProjectRecord> update_project(const kernel::Kernel& kernel, const UpdateProjectRequest& request);
// Deletes the project's asset rows and the project row; files stay.
Result<void> delete_project(const kernel::Kernel& kernel, const std::string& id);

// Assets. A save skips (and logs) a file-backed input whose file is missing
// and returns how many rows it inserted.
Result<std::uint64_t> save_assets(const kernel::Kernel& kernel, const SaveAssetsRequest& request);
Result<void> update_asset(const kernel::Kernel& kernel, const std::string& project_id, const std::string& asset_id,
                          const std::string& label);
Result<void> delete_asset(const kernel::Kernel& kernel, const std::string& project_id, const std::string& asset_id,
                          bool delete_file);

// The media folder scan.
// "image", "voice", "video" or "html" for an extension (any ASCII case), else none.
std::optional<std::string_view> asset_kind_for_extension(std::string_view extension);
// Every media file below `folder` (links followed, a folder already on the
// current path skipped), sorted by "folder", then "filePath", as bytes.
Result<std::vector<records::AssetCandidate>> scan_folder(const std::string& folder);

}  // namespace vx::app::project
