// Studio library requests: create and update a project, add assets to it and
// save a UI component. Only the JSON form lives here; the rows they change and
// the checks of content belong to the studio library commands.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vx::app {

// `create_project`: exactly 1 element in the array form.
struct CreateProjectRequest {
    std::string title;
    bool operator==(const CreateProjectRequest&) const = default;
};
VX_RECORD(CreateProjectRequest,
    vx::field("title", &CreateProjectRequest::title))
VX_RECORD_EXTERN(CreateProjectRequest)

// `update_project`: the column names of the projects table; a value replaces
// the stored one, none (absent or null) keeps it. Exactly 6 elements in the
// array form, nulls allowed.
struct UpdateProjectRequest {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> script_text;
    std::optional<std::string> timeline_json;
    std::optional<std::string> cover_path;
    std::optional<std::string> status;
    bool operator==(const UpdateProjectRequest&) const = default;
};
VX_RECORD(UpdateProjectRequest,
    vx::field("id", &UpdateProjectRequest::id),
    vx::field("title", &UpdateProjectRequest::title),
    vx::field("script_text", &UpdateProjectRequest::script_text),
    vx::field("timeline_json", &UpdateProjectRequest::timeline_json),
    vx::field("cover_path", &UpdateProjectRequest::cover_path),
    vx::field("status", &UpdateProjectRequest::status))
VX_RECORD_EXTERN(UpdateProjectRequest)

// One asset of `project_save_assets`: 3 to 5 elements in the array form.
struct ProjectAssetInput {
    std::string assetType;
    std::string label;
    std::string filePath;
    std::optional<std::string> folder;
    std::optional<std::string> content;
    bool operator==(const ProjectAssetInput&) const = default;
};
VX_RECORD(ProjectAssetInput,
    vx::field("assetType", &ProjectAssetInput::assetType),
    vx::field("label", &ProjectAssetInput::label),
    vx::field("filePath", &ProjectAssetInput::filePath),
    vx::field("folder", &ProjectAssetInput::folder).defaulted(),
    vx::field("content", &ProjectAssetInput::content).defaulted())
VX_RECORD_EXTERN(ProjectAssetInput)

// `project_save_assets`: exactly 2 elements in the array form.
struct SaveAssetsRequest {
    std::string projectId;
    std::vector<ProjectAssetInput> assets;
    bool operator==(const SaveAssetsRequest&) const = default;
};
VX_RECORD(SaveAssetsRequest,
    vx::field("projectId", &SaveAssetsRequest::projectId),
    vx::field("assets", &SaveAssetsRequest::assets))
VX_RECORD_EXTERN(SaveAssetsRequest)

// `save_component`: `description` may be null or absent in the object form,
// but the array form needs all 3 elements.
struct SaveComponentRequest {
    std::string name;
    std::optional<std::string> description;
    std::string html;
    bool operator==(const SaveComponentRequest&) const = default;
};
VX_RECORD(SaveComponentRequest,
    vx::field("name", &SaveComponentRequest::name),
    vx::field("description", &SaveComponentRequest::description),
    vx::field("html", &SaveComponentRequest::html))
VX_RECORD_EXTERN(SaveComponentRequest)

std::expected<CreateProjectRequest, std::string> create_project_request_from_value(const Json& value);
std::expected<UpdateProjectRequest, std::string> update_project_request_from_value(const Json& value);
std::expected<ProjectAssetInput, std::string> project_asset_input_from_value(const Json& value);
std::expected<SaveAssetsRequest, std::string> save_assets_request_from_value(const Json& value);
std::expected<SaveComponentRequest, std::string> save_component_request_from_value(const Json& value);

// The "assets" list: an array read element by element; the first failure ends it.
std::expected<std::vector<ProjectAssetInput>, std::string> project_asset_inputs_from_value(const Json& value);

}  // namespace vx::app
