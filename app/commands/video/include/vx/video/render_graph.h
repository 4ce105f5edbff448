// The filter graph of the final render, built step by step: one overlay step
// per picture overlay, one subtitle step per burnt-in subtitle, then the
// audio mix. Each step appends ";"-terminated segments to the graph text and
// moves the current video label; nothing here runs ffmpeg.
#pragma once

#include "vx/records/render_records.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::video {

struct RenderGraph {
    std::string text;
    std::string video_label = "[0:v]";
    std::vector<std::filesystem::path> temp_files;  // subtitle texts, removed after the run
};

// ---- overlays ----
// Overlay i is ffmpeg input i+1. Fails with kOverlayMissing (or the input
// check's text) and appends nothing.
std::expected<void, std::string> overlay_step(RenderGraph& g, const vx::records::OverlaySpec& o, size_t i);

// ---- subtitles ----
// "0xRRGGBB" for "#RRGGBB", white for blank, anything else trimmed.
std::string ffmpeg_color(std::string_view text);
// The font file fontconfig picks for the subtitle's font key, preferring a
// font that has every character of `text`; empty when none is found.
std::string subtitle_font_file(std::string_view font_family, std::string_view text);
// Writes the text into `temp_dir` and appends the drawtext segment.
std::expected<void, std::string> subtitle_step(RenderGraph& g, const vx::records::SubSpec& s, size_t i,
                                               const std::filesystem::path& temp_dir);

// ---- audio mix ----
struct AudioMixInput {
    double total = 0;
    bool video_muted = false;
    bool video_has_audio = true;       // the video's own sound exists
    std::optional<double> loudness;    // LUFS target
    size_t overlay_count = 0;          // N_o: track i is input N_o+1+i
    uint32_t sample_rate = 48000;      // rate of the silent base
};
// Appends the track chains, the ducking and the mix; returns the label to
// map as the output's sound ("[aout]", "[anorm]", "0:a") or nothing.
std::expected<std::optional<std::string>, std::string> audio_mix_step(
    RenderGraph& g, const std::vector<vx::records::AudioTrackSpec>& tracks, const AudioMixInput& in);

}  // namespace vx::app::video
