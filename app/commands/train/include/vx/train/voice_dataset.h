// Voice datasets built from recordings: each recording transcribed, its
// long-enough segments cut out as 24 kHz mono clips with a text file beside
// each, and several recordings joined into one merged WAV whose time line
// the segment times follow.
#pragma once

#include "vx/records/reply_records.h"
#include "vx/requests/voice_dataset.h"

#include <expected>
#include <filesystem>
#include <string>

namespace vx::app::train {

// One build per dataset folder at a time; clips are numbered after the
// folder's wav entries, never over an existing clip or text file.
std::expected<records::VoiceDatasetReply, std::string> build_voice_dataset(const VoiceDatasetRequest& request);

// Seconds of a recording: ffprobe's format duration, else the "Duration:"
// line of ffmpeg's banner; "无法探测音频时长: {}" otherwise.
std::expected<double, std::string> probe_audio_duration(const std::filesystem::path& path);

}  // namespace vx::app::train
