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

}  // namespace vx::app
