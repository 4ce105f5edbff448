// The H.264 encoder choice: which hardware encoders really work here (tested
// once per process with a tiny encode), the user's preference flag, and the
// encoder arguments for one quality value that every re-encoding tool inserts.
#pragma once

#include "vx/json.h"
#include "vx/records/reply_records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx::app::video {

using records::EncoderStatus;

// Runs the version, encoder-list and test-encode runs (no cache).
EncoderStatus detect_hw_encoders();
// The once-computed status (first caller computes; others wait).
const EncoderStatus& encoder_status();

// The one process-wide preference flag (true at start); the shell's
// `set_encoder_pref` command sets it, every encode reads it.
void set_prefer_hardware_encoder(bool on);
bool prefer_hardware_encoder();

// The encoder row for `status` and `prefer` (pure; quality clamped to 1..51).
std::vector<std::string> encoder_args_for(const EncoderStatus& status, bool prefer, std::uint32_t quality);
// The same for this process's status and flag.
std::vector<std::string> video_encoder_args(std::uint32_t quality);

namespace commands {
Json ffmpeg_status();
// `set_encoder_pref`: stores the flag; null.
Json set_encoder_pref(bool hardware);
}  // namespace commands

}  // namespace vx::app::video
