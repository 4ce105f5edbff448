// Readers of the training requests: each decodes the command argument's value
// with the record's field table and hands back the record or the failure text.
#include "vx/requests/training.h"

namespace vx::app {

std::expected<IndexttsTrainRequest, std::string> indextts_train_request_from_value(const Json& value) {
    return vx::from_json_value<IndexttsTrainRequest>(value);
}
std::expected<VoiceTrainRequest, std::string> voice_train_request_from_value(const Json& value) {
    return vx::from_json_value<VoiceTrainRequest>(value);
}
std::expected<LoraTrainRequest, std::string> lora_train_request_from_value(const Json& value) {
    return vx::from_json_value<LoraTrainRequest>(value);
}
std::expected<ExtractFramesRequest, std::string> extract_frames_request_from_value(const Json& value) {
    return vx::from_json_value<ExtractFramesRequest>(value);
}
std::expected<VoiceLibrarySaveRequest, std::string> voice_library_save_request_from_value(const Json& value) {
    return vx::from_json_value<VoiceLibrarySaveRequest>(value);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(IndexttsTrainRequest)
VX_RECORD_INSTANTIATE(VoiceTrainRequest)
VX_RECORD_INSTANTIATE(LoraTrainRequest)
VX_RECORD_INSTANTIATE(ExtractFramesRequest)
VX_RECORD_INSTANTIATE(VoiceLibrarySaveRequest)

}  // namespace vx::app
