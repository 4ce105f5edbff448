// The non-keyframe pieces of a clip's video chain: the background colour
// rule, the padded, blurred and keyed-canvas framings, flip, colour
// correction with a 3D lookup table, the shape mask, the combined alpha of
// mask and chroma key, the crop and the picture-in-picture window. Every user
// value is escaped for both filter levels before it enters a piece.
#pragma once

#include "vx/video/chroma_key.h"
#include "vx/video/keyframe_motion.h"
#include "vx/records/render_records.h"
#include "vx/records/timeline_records.h"

#include <optional>
#include <string>
#include <string_view>

namespace vx::app::video {

struct Background {
    std::string colour;  // as ffmpeg reads it, not yet escaped
    bool is_explicit = false;
};
// bg is the lower-cased background argument (not trimmed).
Background background_colour(std::string_view bg);

std::string padded_framing(const ClipFrame& f, std::string_view colour);
std::string blurred_background(const ClipFrame& f);
std::string keyed_canvas(const ClipFrame& f, const ChromaExprs& key, std::string_view colour);
std::string flip_piece(const std::optional<std::string>& flip);
std::string colour_correction(const vx::records::ColorSpec& c);
// Empty when the table is not given, blank, or names nothing on disk.
std::string lookup_table(const vx::records::ColorSpec& c);
std::string mask_alpha(const vx::records::MaskSpec& m, const ClipFrame& f);
// Empty when neither the mask nor the chroma key gives an alpha.
std::string combined_alpha(const std::optional<std::string>& mask, const std::optional<ChromaExprs>& key);
std::string crop_piece(const vx::records::CropSpec& c, const ClipFrame& f, std::string_view colour);
// Appends the window to `chain` (labelling it first); false when the window
// changes nothing and `chain` is left as it was.
bool append_pip_window(std::string& chain, const vx::records::PipSpec& p, const ClipFrame& f,
                       std::string_view colour);

}  // namespace vx::app::video
