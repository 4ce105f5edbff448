// The character sheet nodes: image:image.sheet lays up to four full-body
// views and two face close-ups on one board, image:image.cell cuts one cell
// back out and trims its background. Everything runs in this process; the
// geometry and resampling helpers are public for their tests.
#pragma once

#include "vx/flow/nodes/pixels.h"
#include "vx/flow/workers/run_context.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::app::flow::sheet {

// sheet_op: composing for "image.sheet", cutting for "image.cell".
exec::NodeOutcome sheet_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                           const exec::NodeContext& ctx);

// Registers sheet_op with node dispatch.
void register_sheet_operations();

struct Rgba {
    uint8_t v[4] = {0, 0, 0, 255};
};

// "#RRGGBB" after trimming and dropping every leading "#"; alpha 255.
std::expected<Rgba, std::string> parse_sheet_color(std::string_view text);

// Resamples to w × h with a separable Lanczos filter of radius 3 (vertical
// pass, then horizontal; the support widens when shrinking).
pixels::Image resize_lanczos3(const pixels::Image& image, int w, int h);

// The image scaled to fit a × b, centred on a canvas of that size (at least
// 1 × 1) filled with `background`; unscaled when it already fits exactly.
pixels::Image fit_into_cell(const pixels::Image& image, int a, int b, const Rgba& background);

// Crops to the part that differs from the top-left pixel by more than 16 in
// red, green or blue, plus `margin` (held to the image); unchanged when that
// part is empty or a single row or column.
pixels::Image trim_to_content(const pixels::Image& image, int margin);

}  // namespace vx::app::flow::sheet
