// Readers of the studio library requests (projects, assets, components): each
// decodes the command argument's value with the record's field table.
#include "vx/requests/studio.h"

namespace vx::app {

std::expected<CreateProjectRequest, std::string> create_project_request_from_value(const Json& value) {
    return vx::from_json_value<CreateProjectRequest>(value);
}
std::expected<UpdateProjectRequest, std::string> update_project_request_from_value(const Json& value) {
    return vx::from_json_value<UpdateProjectRequest>(value);
}
std::expected<ProjectAssetInput, std::string> project_asset_input_from_value(const Json& value) {
    return vx::from_json_value<ProjectAssetInput>(value);
}
std::expected<SaveAssetsRequest, std::string> save_assets_request_from_value(const Json& value) {
    return vx::from_json_value<SaveAssetsRequest>(value);
}
std::expected<SaveComponentRequest, std::string> save_component_request_from_value(const Json& value) {
    return vx::from_json_value<SaveComponentRequest>(value);
}
std::expected<std::vector<ProjectAssetInput>, std::string> project_asset_inputs_from_value(const Json& value) {
    return vx::from_json_value<std::vector<ProjectAssetInput>>(value);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(CreateProjectRequest)
VX_RECORD_INSTANTIATE(UpdateProjectRequest)
VX_RECORD_INSTANTIATE(ProjectAssetInput)
VX_RECORD_INSTANTIATE(SaveAssetsRequest)
VX_RECORD_INSTANTIATE(SaveComponentRequest)

}  // namespace vx::app
