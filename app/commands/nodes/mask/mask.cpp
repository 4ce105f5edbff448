// The mask operations. The ffmpeg runs go through the video tools' runner:
// null stdin, the node's stop token (the process group is killed within
// about 250 ms of a cancel or time-out), stderr captured, and the output
// written under a temporary name that is removed on failure. bbox decodes the
// mask once (header first, so an oversized picture is refused) and draws the
// preview on the same pixels.
#include "vx/flow/nodes/mask.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/flow/nodes/mask_messages.h"
#include "vx/flow/nodes/pixels.h"
#include "vx/flow/workers/node_args.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/worker_io.h"
#include "vx/flow/workers/workers_messages.h"
#include "vx/log.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/media_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace fs = std::filesystem;

namespace vx::app::flow::mask {

namespace {

// Makes or measures black-and-white masks for flow nodes. mask_op sends "mask.bbox" to an
// in-process pixel scan, and looks up the other capabilities in a step table that drives one
// shared ffmpeg path: collect inputs, reserve an output file, check the inputs, run, then map the
// runner's error to a node text. The bounding-box path decodes the picture, scans a grey copy, and
// draws the found box on the colour pixels as a preview. Both paths return their files as paths in
// a JSON object keyed by port.
constexpr std::string_view kLog = "vexlume::flow::nodes";

// One row holds what differs between the ffmpeg steps before the run. "mask.bbox" has no row
// because it never starts ffmpeg.
struct Step {
    std::string_view capability;
    std::string_view prefix;            // of the output file
    std::string_view needs_mask;        // the text when `mask` is not connected
    // Zero also tells run_step not to read the "radius" argument at all.
    int default_radius;                 // 0: no radius
};
constexpr Step kSteps[] = {
    {"mask.invert", "mask_inv", msg::kInvertNeedsMask, 0},
    {"mask.dilate", "mask_dil", msg::kDilateNeedsMask, 4},
    {"mask.erode", "mask_ero", msg::kErodeNeedsMask, 2},
    {"mask.composite", "mask_comp", msg::kCompositeNeedsMask, 0},
};

// The step's failure text with ffmpeg's exit status written as Some(n).
std::string exit_failure(std::string_view capability, int radius, const std::string& code) {
    // Anything that is not invert, dilate or erode gets the composite text, so a new step needs
    // its own branch here.
    if (capability == "mask.invert") return fmt::format(msg::kInvertFailed, code);
    if (capability == "mask.dilate") return fmt::format(msg::kDilateFailed, radius, code);
    if (capability == "mask.erode") return fmt::format(msg::kErodeFailed, radius, code);
    return fmt::format(msg::kCompositeFailed, code);
}

// Inputs are local regular files; a missing one fails as ffmpeg would have
// (exit code 1) without running it.
std::optional<std::string> refuse_input(const std::string& path, std::string_view capability, int radius) {
    // An empty result means the input may be used; a text is the finished node error. A missing
    // file is given a made-up exit status 1 so that its message has the same form as a failed run.
    auto ok = video::check_input_file(path);
    if (ok) return std::nullopt;
    if (ok.error() == video::InputProblem::Missing)
        return exit_failure(capability, radius, exit_code_text(ExitStatus{.code = 1, .signal = std::nullopt}));
    return video::require_input_file(path, "{0}").error();
}

exec::NodeOutcome run_step(RunContext& run, const Step& step, const vx::Json& args, const exec::NodeContext& ctx) {
    std::vector<std::string> inputs;
    // The image has to be pushed before the mask: the filter graph built later takes input 0 as
    // the picture and input 1 as its alpha.
    if (step.capability == "mask.composite") {
        auto image = connected_path_arg(args, "image");
        if (!image) return std::unexpected(std::string(msg::kCompositeNeedsImage));
        inputs.push_back(*image);
    }
    auto mask = connected_path_arg(args, "mask");
    if (!mask) return std::unexpected(std::string(step.needs_mask));
    inputs.push_back(*mask);
    // Clamping happens in 64 bits before the narrowing to int, so 5000000000 becomes 64 instead of
    // wrapping, and 0 or a negative number becomes 1. Steps without a radius carry 0.
    const int radius =
        step.default_radius ? static_cast<int>(std::clamp<int64_t>(int_arg_or(args, "radius", step.default_radius), 1, 64)) : 0;

    auto out = node_artifact_path(run, step.prefix, "png");
    if (!out) return std::unexpected(out.error());
    for (const auto& in : inputs)
        if (auto refusal = refuse_input(in, step.capability, radius)) return std::unexpected(std::move(*refusal));

    std::vector<std::string> argv{ffmpeg::ffmpeg_command()};
    auto rest = mask_ffmpeg_args(step.capability, inputs, radius, *out);
    argv.insert(argv.end(), rest.begin(), rest.end());
    video::RunOptions options;
    options.stop = ctx.stop;
    options.output = *out;
    options.expect = video::OutputStreams::Video;
    auto ran = video::run_ffmpeg(std::move(argv), std::move(options));
    // Composite yields a picture with alpha, so it goes out on "image"; the other steps yield a
    // mask.
    if (ran) return vx::Json{{step.capability == "mask.composite" ? "image" : "mask", out->string()}};

    const auto& e = ran.error();
    // Failed and TimedOut leave the switch to share the log line and the step's own failure text;
    // the other kinds return their text at once.
    switch (e.kind) {
    case video::RunError::Kind::StartFailed:
        return std::unexpected(fmt::format(msg::kStartFailed, e.detail));
    case video::RunError::Kind::Cancelled:
        return std::unexpected(fmt::format(flow::msg::kCancelled, "ffmpeg"));
    case video::RunError::Kind::OutputFailed:
    case video::RunError::Kind::BadOutput:
        return std::unexpected(fmt::format(msg::kOutputFailed, e.detail));
    case video::RunError::Kind::Failed:
    case video::RunError::Kind::TimedOut:
        break;
    }
    // The status is read only for Failed; a time-out is written as having no exit code.
    const std::string code =
        exit_code_text(e.kind == video::RunError::Kind::Failed ? std::optional(e.status) : std::nullopt);
    // ffmpeg's stderr goes to the log only, while the node's error carries just the code.
    VX_WARN(kLog, msg::kFfmpegLog, step.capability, code, video::stderr_tail(e.err));
    return std::unexpected(exit_failure(step.capability, radius, code));
}

// The box outline, `t` rings thick, on the decoded mask.
void draw_outline(pixels::Image& img, int x, int y, int w, int h) {
    // Four bytes are written per pixel, so the image must be RGBA; a one-channel image would be
    // overrun.
    static constexpr uint8_t kRed[4] = {255, 60, 60, 255};
    // The thickness follows the shorter side, up to 3: a 40 × 100 box gets 40 / 16 = 2 rings, and
    // a side under 16 gives none.
    const int t = std::min(std::min(w, h) / 16, 3);
    auto put = [&](int px, int py) {
        px = std::min(px, img.width - 1);
        py = std::min(py, img.height - 1);
        if (px < 0 || py < 0) return;
        std::copy(kRed, kRed + 4, img.at(px, py));
    };
    const int y_end = std::min(img.height, y + h), x_end = std::min(img.width, x + w);
    // Ring k lies k pixels inside the box edge. With x = 10 and w = 40 the vertical lines are
    // columns 10 and 49, then 11 and 48.
    for (int k = 0; k < t; ++k) {
        for (int py = y; py < y_end; ++py) {
            put(x + k, py);
            put(x + w - 1 - k, py);
        }
        for (int px = x; px < x_end; ++px) {
            put(px, y + k);
            put(px, y + h - 1 - k);
        }
    }
}

// A zero `whole` gives infinity or NaN, which JSON can't represent, so null is returned. For
// example, 480 of 1920 gives 0.25.
vx::Json fraction(int part, int whole) {
    const double f = static_cast<double>(part) / static_cast<double>(whole);
    return std::isfinite(f) ? vx::Json(f) : vx::Json();
}

exec::NodeOutcome mask_bbox(RunContext& run, const vx::Json& args) {
    auto path = connected_path_arg(args, "mask");
    if (!path) return std::unexpected(std::string(msg::kBboxNeedsMask));
    // A pixel equal to the threshold counts as white, so 0 selects the whole picture and 255 only
    // full white.
    const int threshold = static_cast<int>(std::clamp<int64_t>(int_arg_or(args, "threshold", 128), 0, 255));
    const int pad = static_cast<int>(std::clamp<int64_t>(int_arg_or(args, "pad", 4), 0, 128));
    auto rgba = pixels::load_rgba(*path);
    if (!rgba) return std::unexpected(fmt::format(msg::kBboxReadFailed, *path, rgba.error()));
    // The scan uses a separate grey copy; the RGBA original is kept so that the outline can be
    // drawn in colour.
    const pixels::Image grey = pixels::to_luma(*rgba);

    const int iw = grey.width, ih = grey.height;
    // The start values lose to the first matching pixel, and max_x still at -1 after the scan
    // means that nothing matched. An empty picture ends the same way, so the divisions below never
    // see a zero size.
    int min_x = std::numeric_limits<int>::max(), max_x = -1, min_y = std::numeric_limits<int>::max(), max_y = -1;
    for (int py = 0; py < ih; ++py) {
        const uint8_t* row = grey.at(0, py);
        for (int px = 0; px < iw; ++px) {
            if (row[px] < threshold) continue;
            min_x = std::min(min_x, px);
            max_x = std::max(max_x, px);
            min_y = std::min(min_y, py);
            max_y = std::max(max_y, py);
        }
    }
    if (max_x < 0) return std::unexpected(fmt::format(msg::kBboxEmpty, threshold));
    // Padding is cut off at the picture's border. White columns 100 to 199 with pad 4 in a picture
    // 1000 wide give x = 96 and w = 204 - 96 = 108; the + 1 makes the right end exclusive.
    const int x = std::max(min_x - pad, 0), y = std::max(min_y - pad, 0);
    const int w = std::min(iw, max_x + pad + 1) - x, h = std::min(ih, max_y + pad + 1) - y;

    vx::Json box = vx::Json::object();
    // x, y, w and h are pixels, and xp, yp, wp and hp are the same values as fractions of the
    // picture. threshold and pad are the clamped values actually used.
    for (auto [key, value] : {std::pair<std::string_view, vx::Json>{"x", x}, {"y", y}, {"w", w}, {"h", h},
                              {"xp", fraction(x, iw)}, {"yp", fraction(y, ih)}, {"wp", fraction(w, iw)},
                              {"hp", fraction(h, ih)}, {"iw", iw}, {"ih", ih}, {"threshold", threshold},
                              {"pad", pad}})
        set_member(box, key, std::move(value));
    const std::string text = vx::json::write(box);

    auto preview = node_artifact_path(run, "mask_bbox", "png");
    if (!preview) return std::unexpected(preview.error());
    // Drawing comes after the measuring and changes only the preview. If the preview can't be
    // saved the node fails, even though the box is known.
    draw_outline(*rgba, x, y, w, h);
    if (auto written = pixels::write_png(*preview, *rgba); !written)
        return std::unexpected(fmt::format(msg::kPreviewSaveFailed, written.error()));
    VX_INFO(kLog, msg::kBboxLog, *path, iw, ih, x, y, w, h, 100.0 * w / iw, 100.0 * h / ih);
    return vx::Json{{"bbox", text}, {"mask", preview->string()}};
}

}  // namespace

// Radius 3 gives "dilation,dilation,dilation". Radius 0 would give an empty chain; run_step's
// clamp keeps dilate and erode at 1 or more.
std::string morphology_filter(bool grow, int radius) {
    std::string chain;
    for (int i = 0; i < radius; ++i) {
        if (i) chain += ',';
        chain += grow ? "dilation" : "erosion";
    }
    return chain;
}

std::vector<std::string> mask_ffmpeg_args(std::string_view capability, const std::vector<std::string>& inputs,
                                          int radius, const fs::path& output) {
    // -y overwrites an existing output without asking, since with -nostdin no question could be
    // answered.
    std::vector<std::string> a{"-nostdin", "-y"};
    for (const auto& in : inputs) {
        a.push_back("-i");
        a.push_back(video::path_arg(in));
    }
    if (capability == "mask.composite") {
        a.insert(a.end(), {"-filter_complex", "[0:v][1:v]alphamerge", "-frames:v", "1", "-c:v", "png"});
    } else {
        a.push_back("-vf");
        // Anything other than invert and dilate gets erosion here, so the caller must have checked
        // the capability first.
        a.push_back(capability == "mask.invert" ? std::string("negate")
                                                 : morphology_filter(capability == "mask.dilate", radius));
        a.insert(a.end(), {"-frames:v", "1"});
    }
    // ffmpeg applies output options to the next output path, so the path has to follow them all.
    a.push_back(output.string());
    return a;
}

exec::NodeOutcome mask_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                          const exec::NodeContext& ctx) {
    if (type.capability == "mask.bbox") return mask_bbox(run, args);
    for (const auto& step : kSteps)
        if (step.capability == type.capability) return run_step(run, step, args, ctx);
    return std::unexpected(fmt::format(msg::kUnknownOperation, type.capability));
}

void register_mask_operations() { register_node_operation(std::string(op::kMask), mask_op); }

}  // namespace vx::app::flow::mask
