// Chroma key expressions for ffmpeg's geq filter: the key alpha and the
// despilled red, green and blue of an RGBA picture. Shared by the clip
// transcoding and the final render's overlays; pure text, never fails.
#pragma once

#include "vx/records/timeline_records.h"

#include <optional>
#include <string>

namespace vx::app::video {

struct ChromaExprs {
    std::string alpha;
    std::string r;
    std::string g;
    std::string b;
};

// Nothing when the key cannot be used (unknown key, bad custom colour, a key
// colour without a hue).
std::optional<ChromaExprs> chroma_key_exprs(const vx::records::ChromaSpec& setting);

}  // namespace vx::app::video
