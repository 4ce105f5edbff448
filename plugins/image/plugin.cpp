// The image engine's front: its construction from the environment, the
// initialisation report, the resolution budget and the two entries, which
// fit a request and hand it to the pipeline table under the engine's gate.
#include "vx/plugins/image.h"

#include "vx/log.h"
#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/image_codecs/codecs.h"
#include "vx/plugins/image/errors.h"
#include "vx/plugins/image/paths.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace vx::plugins {

namespace fs = std::filesystem;
using kernel::KernelError;
using namespace image;

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::image";

fs::path env_dir(const char* name, fs::path fallback) {
    const char* v = std::getenv(name);
    if (v && vx::utf8::valid(v)) return fs::path(v);  // an empty value is an empty relative path
    return fallback;
}

std::string device_text(const tensor::Device& d) { return d.is_cuda() ? fmt::format("cuda:{}", d.index) : "cpu"; }

// The list wins over the single face; the single one is read only when the list is empty. An empty
// result sends generate() to the plain pipeline.
std::vector<fs::path> faces_of(const T2IRequest& r) {
    if (!r.pulid_ref_faces.empty()) return {r.pulid_ref_faces.begin(), r.pulid_ref_faces.end()};
    if (r.pulid_ref_face) return {fs::path(*r.pulid_ref_face)};
    return {};
}

// ⌊v⌋ with the low four bits cleared, saturating at 0 and at the 64-bit maximum.
uint64_t floor16(double v) {
    // Written as a negation so that NaN also gives 0.
    if (!(v > 0)) return 0;
    // The literal rounds to 2^64 as a double. Converting a value that large to uint64_t would be
    // undefined, hence the cap before the cast.
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max() & ~uint64_t(15);
    return static_cast<uint64_t>(v) & ~uint64_t(15);
}
}  // namespace

namespace image {

// Works in two stages: align each side, then shrink both by one factor if the area is over budget.
// With the plain budget, 1920 × 1080 aligns to 1920 × 1088, is scaled by about 0.6136 to 1178 ×
// 667 and is floored to 1168 × 656.
Size clamp_resolution(uint32_t width, uint32_t height, uint64_t budget) {
    // In 64 bits: (v + 8) and W × H overflow 32 (65536² would wrap to 0).
    auto align = [](uint64_t v) {
        // Adding 8 before clearing the low bits rounds to the nearest multiple, ties upwards: 1080
        // gives 1088, 24 gives 32, and 0 is raised to 16 below.
        uint64_t r = (v + 8) & ~uint64_t(15);
        return r < 17 ? uint64_t(16) : r;
    };
    uint64_t W = align(width), H = align(height);
    // The division can't be by zero because align() returns at least 16.
    if (W <= budget / H) {  // W × H <= budget without the product, which 2^32 × 2^32 would wrap
        if (W != width || H != height) VX_INFO(kTarget, msg::kAligned, width, height, W, H);
        return {uint32_t(W), uint32_t(H)};
    }
    // The square root turns the area ratio into a factor per side, which keeps the proportions up
    // to the rounding to 16.
    double s = std::sqrt(static_cast<double>(budget) / (static_cast<double>(W) * static_cast<double>(H)));
    uint64_t w = floor16(static_cast<double>(W) * s), h = floor16(static_cast<double>(H) * s);
    if (h < 17) {
        h = 16;
        if (w < 17) w = 16;
    } else if (w < 17) {
        w = 16;
    } else {
        // Both sides were rounded down, so this only corrects a product that floating-point error
        // left above the budget. The longer side gives way first, and the loop ends once a side is
        // down to 16, before it could reach 0.
        while (w * h > budget) {
            (w >= h ? w : h) -= 16;
            if (w < 17 || h < 17) break;
        }
    }
    VX_WARN(kTarget, msg::kScaled, width, height, w, h);
    return {uint32_t(w), uint32_t(h)};
}

}  // namespace image

ImageEnginePlugin::ImageEnginePlugin(Params params, ImagePipelines pipelines)
    : params_(std::move(params)), pipelines_(std::move(pipelines)) {}

// Missing model files are only logged; the one failure returned here is an output folder that
// can't be created.
std::expected<void, KernelError> ImageEnginePlugin::initialize() {
    VX_INFO(kTarget, msg::kInit);
    for (const auto& f : core_files(params_.models_dir)) {
        std::error_code ec;
        bool present = fs::exists(fs::status(f.path, ec)) && !ec;
        VX_INFO(kTarget, msg::kPresence, f.label, present ? msg::kPresent : msg::kMissing, f.path.string());
    }
    if (!params_.output_dir.empty()) {  // the empty path is the working directory
        std::error_code ec;
        // A folder that already exists is no error.
        fs::create_directories(params_.output_dir, ec);
        if (ec) return std::unexpected(KernelError::io_error(ec));
    }
    VX_INFO(kTarget, msg::kReady);
    return {};
}

// Shared tail of both entries. The job arrives already fitted, and its width and height are
// reported back as the picture's size without reading the written file.
ImagePlugin::Result<GeneratedImage> ImageEnginePlugin::run(const ImagePipelines::Run& pipeline,
                                                           std::string_view name, Job job,
                                                           std::optional<uint64_t> seed, std::stop_token stop) {
    // The permit lives until the function returns, so it covers the whole pipeline call. A stop
    // request during the wait ends it without a run.
    auto permit = gate_.acquire(no_deadline, stop);
    if (!permit) return std::unexpected(inference_failed(msg::kStopped));
    // An empty std::function would throw std::bad_function_call when called, so the empty slot
    // becomes an error value here.
    if (!pipeline) return std::unexpected(inference_failed(fmt::format(msg::kPipelineMissing, name)));
    tensor::Generator rng(seed);
    auto path = pipeline(*this, job, rng, stop);
    if (!path) return std::unexpected(std::move(path.error()));
    return GeneratedImage{vx::utf8::lossy(path->native()), job.width, job.height};
}

// Whether there are faces decides both the budget and the pipeline. The default-sized 1024 × 768
// stays as it is without faces and becomes 880 × 656 with them.
ImagePlugin::Result<GeneratedImage> ImageEnginePlugin::generate(const T2IRequest& r, std::stop_token stop) {
    Job job;
    job.prompt = r.prompt;
    job.steps = r.steps;
    job.ref_image = r.ref_image;
    job.redux_weight = r.redux_weight.value_or(kDefaultReduxWeight);
    job.faces = faces_of(r);
    job.id_weight = r.pulid_id_weight.value_or(kDefaultIdWeight);
    bool pulid = !job.faces.empty();
    auto [w, h] = clamp_resolution(r.width, r.height, pulid ? kFaceBudget : kPlainBudget);
    job.width = w;
    job.height = h;
    if (pulid) return run(pipelines_.pulid_text_to_image, "PuLID text-to-image", std::move(job), r.seed, stop);
    return run(pipelines_.text_to_image, "text-to-image", std::move(job), r.seed, stop);
}

ImagePlugin::Result<GeneratedImage> ImageEnginePlugin::image_to_image(const I2IRequest& r, std::stop_token stop) {
    // The output size follows the input picture, not the request. It is read before the gate, so
    // an unreadable picture fails without queueing.
    auto size = image_codecs::read_size(r.input_image);
    if (!size) return std::unexpected(inference_failed(fmt::format(msg::kInputSizeUnreadable, size.error())));
    Job job;
    job.prompt = r.prompt;
    job.input_image = r.input_image;
    job.steps = r.steps;
    job.strength = r.strength;
    job.faces.assign(r.pulid_ref_faces.begin(), r.pulid_ref_faces.end());
    job.id_weight = r.pulid_id_weight.value_or(kDefaultIdWeight);
    auto [w, h] = clamp_resolution(size->width, size->height, job.faces.empty() ? kPlainBudget : kFaceBudget);
    job.width = w;
    job.height = h;
    // No seed is passed on for image-to-image.
    return run(pipelines_.image_to_image, "image-to-image", std::move(job), std::nullopt, stop);
}

ImageEnginePlugin::Params image_params_from_env() {
    tensor::Device device;  // the CPU: this build has no CUDA backend to open
    VX_INFO(kTarget, msg::kDevice, device_text(device));
    // env_dir takes its fallback by value, so both defaults are computed even when the variables
    // are set.
    return {device, env_dir("VEXLUME_MODELS_DIR", vx::models::models_dir()),
            env_dir("VEXLUME_OUTPUT_DIR", vx::paths::data_home_dir() / "output")};
}

// Only constructs the engine; the output folder is not created until initialize() runs.
std::shared_ptr<ImageEnginePlugin> image_paths_from_env(ImagePipelines pipelines) {
    return std::make_shared<ImageEnginePlugin>(image_params_from_env(), std::move(pipelines));
}

}  // namespace vx::plugins
