// Face requests: portrait animation (LivePortrait) and the two lip-sync
// workers (LatentSync, MuseTalk). camelCase keys; only the JSON form and its
// defaults live here, checks of paths and modes belong to the commands.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vx::app {

// The MuseTalk face-parsing mode used when a request names none.
inline std::string default_musetalk_parsing_mode() { return "jaw"; }

// `generate_liveportrait`: 2 to 5 elements in the array form.
struct LivePortraitRequest {
    std::string sourcePath;
    std::string drivingPath;
    std::optional<std::string> outPath;
    uint32_t fps = 0;
    uint32_t maxFrames = 0;
    bool operator==(const LivePortraitRequest&) const = default;
};
VX_RECORD(LivePortraitRequest,
    vx::field("sourcePath", &LivePortraitRequest::sourcePath),
    vx::field("drivingPath", &LivePortraitRequest::drivingPath),
    vx::field("outPath", &LivePortraitRequest::outPath).defaulted(),
    vx::field("fps", &LivePortraitRequest::fps).defaulted(),
    vx::field("maxFrames", &LivePortraitRequest::maxFrames).defaulted())
VX_RECORD_EXTERN(LivePortraitRequest)

// `generate_lipsync` (LatentSync): 2 to 6 elements in the array form.
struct LipSyncRequest {
    std::string videoPath;
    std::string audioPath;
    std::optional<std::string> outPath;
    uint32_t fps = 25;
    uint32_t steps = 15;
    double guidance = 1.5;
    bool operator==(const LipSyncRequest&) const = default;
};
VX_RECORD(LipSyncRequest,
    vx::field("videoPath", &LipSyncRequest::videoPath),
    vx::field("audioPath", &LipSyncRequest::audioPath),
    vx::field("outPath", &LipSyncRequest::outPath).defaulted(),
    vx::field("fps", &LipSyncRequest::fps).defaulted(),
    vx::field("steps", &LipSyncRequest::steps).defaulted(),
    vx::field("guidance", &LipSyncRequest::guidance).defaulted())
VX_RECORD_EXTERN(LipSyncRequest)

// `generate_musetalk`: 2 to 10 elements in the array form. Defaults refuse
// null: only a missing key gives them.
struct MuseTalkRequest {
    std::string videoPath;
    std::string audioPath;
    std::optional<std::string> outPath;
    uint32_t fps = 25;
    int64_t extraMargin = 10;
    double expand = 1.5;
    std::string parsingMode = default_musetalk_parsing_mode();
    size_t leftCheekWidth = 90;
    size_t rightCheekWidth = 90;
    float bboxSmooth = 0.8f;
    bool operator==(const MuseTalkRequest&) const = default;
};
VX_RECORD(MuseTalkRequest,
    vx::field("videoPath", &MuseTalkRequest::videoPath),
    vx::field("audioPath", &MuseTalkRequest::audioPath),
    vx::field("outPath", &MuseTalkRequest::outPath).defaulted(),
    vx::field("fps", &MuseTalkRequest::fps).defaulted(),
    vx::field("extraMargin", &MuseTalkRequest::extraMargin).defaulted(),
    vx::field("expand", &MuseTalkRequest::expand).defaulted(),
    vx::field("parsingMode", &MuseTalkRequest::parsingMode).defaulted(),
    vx::field("leftCheekWidth", &MuseTalkRequest::leftCheekWidth).usize().defaulted(),
    vx::field("rightCheekWidth", &MuseTalkRequest::rightCheekWidth).usize().defaulted(),
    vx::field("bboxSmooth", &MuseTalkRequest::bboxSmooth).defaulted())
VX_RECORD_EXTERN(MuseTalkRequest)

std::expected<LivePortraitRequest, std::string> live_portrait_request_from_value(const Json& value);
std::expected<LipSyncRequest, std::string> lip_sync_request_from_value(const Json& value);
std::expected<MuseTalkRequest, std::string> muse_talk_request_from_value(const Json& value);

}  // namespace vx::app
