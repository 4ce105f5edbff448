// Audio effect filters of a clip or a render track: noise reduction, a
// three-band equaliser, a pitch shift and a channel mode, as ffmpeg filter
// texts in chain order. Pure text, never fails.
#pragma once

#include "vx/records/timeline_records.h"

#include <string>
#include <vector>

namespace vx::app::video {

std::vector<std::string> audio_fx_filters(const vx::records::AudioFxSpec& fx);

}  // namespace vx::app::video
