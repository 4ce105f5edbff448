// The colour analysis of one frame for the editor's scopes. The reply
// records themselves are field tables in their header.
#include "vx/records/reply_records.h"

#include <algorithm>
#include <cmath>

namespace vx::records {

std::optional<ColorSample> color_sample_of_frame(std::span<const uint8_t> rgb) {
    using G = ColorSampleGeometry;
    if (rgb.size() < G::bytes) return std::nullopt;
    ColorSample out;
    std::array<uint64_t, G::bands> band_sums{};
    for (size_t i = 0; i < G::width * G::height; ++i) {
        const uint8_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        ++out.r[r];
        ++out.g[g];
        ++out.b[b];
        const long luma = std::min(255L, std::lround(0.299 * r + 0.587 * g + 0.114 * b));
        ++out.luma[static_cast<size_t>(luma)];
        band_sums[(i % G::width) / G::band_width] += static_cast<uint64_t>(luma);
    }
    for (size_t k = 0; k < G::bands; ++k)
        out.wave[k] = static_cast<uint32_t>(std::llround(static_cast<double>(band_sums[k]) / G::height));
    return out;
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(VideoInfo)
VX_RECORD_INSTANTIATE(TaskProgress)
VX_RECORD_INSTANTIATE(ColorSample)
VX_RECORD_INSTANTIATE(MediaInfo)
VX_RECORD_INSTANTIATE(FfmpegProbe)
VX_RECORD_INSTANTIATE(EncoderStatus)

}  // namespace vx::records
