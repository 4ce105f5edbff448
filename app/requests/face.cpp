// Readers of the portrait-animation and lip-sync requests: each decodes the
// command argument's value with the record's field table.
#include "vx/requests/face.h"

namespace vx::app {

std::expected<LivePortraitRequest, std::string> live_portrait_request_from_value(const Json& value) {
    return vx::from_json_value<LivePortraitRequest>(value);
}
std::expected<LipSyncRequest, std::string> lip_sync_request_from_value(const Json& value) {
    return vx::from_json_value<LipSyncRequest>(value);
}
std::expected<MuseTalkRequest, std::string> muse_talk_request_from_value(const Json& value) {
    return vx::from_json_value<MuseTalkRequest>(value);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(LivePortraitRequest)
VX_RECORD_INSTANTIATE(LipSyncRequest)
VX_RECORD_INSTANTIATE(MuseTalkRequest)

}  // namespace vx::app
