// Readers of the voice dataset requests and their segment lists: each decodes
// the value with the record's field table, the first failing element ending a list.
#include "vx/requests/voice_dataset.h"

namespace vx::app {

std::expected<VoiceDatasetRequest, std::string> voice_dataset_request_from_value(const Json& value) {
    return vx::from_json_value<VoiceDatasetRequest>(value);
}
std::expected<VoiceDatasetSaveRequest, std::string> voice_dataset_save_request_from_value(const Json& value) {
    return vx::from_json_value<VoiceDatasetSaveRequest>(value);
}
std::expected<VoiceDatasetApplyRequest, std::string> voice_dataset_apply_request_from_value(const Json& value) {
    return vx::from_json_value<VoiceDatasetApplyRequest>(value);
}
std::expected<std::vector<VoiceDatasetSaveSegment>, std::string> voice_dataset_save_segments_from_value(const Json& value) {
    return vx::from_json_value<std::vector<VoiceDatasetSaveSegment>>(value);
}
std::expected<std::vector<VoiceDatasetApplySegment>, std::string> voice_dataset_apply_segments_from_value(const Json& value) {
    return vx::from_json_value<std::vector<VoiceDatasetApplySegment>>(value);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(VoiceDatasetRequest)
VX_RECORD_INSTANTIATE(VoiceDatasetSaveSegment)
VX_RECORD_INSTANTIATE(VoiceDatasetSaveRequest)
VX_RECORD_INSTANTIATE(VoiceDatasetApplySegment)
VX_RECORD_INSTANTIATE(VoiceDatasetApplyRequest)

}  // namespace vx::app
