// The image plugin kind ("plugin-image"): the two operations callers reach
// through the registry, and the engine behind them, ImageEnginePlugin, which
// fits each request's size to the memory budget, picks its pipeline and runs
// one generation at a time. The pipelines themselves live in a table that the
// engine is built with; a slot left empty fails as an unfinished pipeline.
#pragma once

#include "vx/image_codecs/codecs.h"
#include "vx/kernel/kernel.h"
#include "vx/records/engine_requests.h"
#include "vx/semaphore.h"
#include "vx/tensor/device.h"
#include "vx/tensor/generator.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vx::plugins {

using records::I2IRequest;
using records::T2IRequest;

struct GeneratedImage {
    std::string path;  // the written picture (invalid UTF-8 replaced)
    uint32_t width = 0, height = 0;
    bool operator==(const GeneratedImage&) const = default;
};

// The kind the registry hands out for "plugin-image".
class ImagePlugin : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Image;
    template <class T>
    using Result = std::expected<T, kernel::KernelError>;

    virtual Result<GeneratedImage> generate(const T2IRequest& request, std::stop_token stop = {}) = 0;
    virtual Result<GeneratedImage> image_to_image(const I2IRequest& request, std::stop_token stop = {}) = 0;
};

namespace image {

// The pixel budgets of plain generation (1024 × 768) and of generation with
// reference faces (768 × 768).
inline constexpr uint64_t kPlainBudget = 786'432;
inline constexpr uint64_t kFaceBudget = 589'824;
inline constexpr float kDefaultIdWeight = 0.8f;
inline constexpr float kDefaultReduxWeight = 1.0f;

using image_codecs::Size;
// Each side to the nearest multiple of 16 (at least 16), then scaled down
// into `budget` pixels; logs the alignment (info) or the scaling (warn).
Size clamp_resolution(uint32_t width, uint32_t height, uint64_t budget);

// One fitted call of a pipeline: what an entry hands on from its request.
struct Job {
    std::string prompt;
    std::filesystem::path input_image;  // image-to-image only
    uint32_t width = 0, height = 0;
    uint32_t steps = 0;
    float strength = 0;  // image-to-image only
    std::optional<std::string> ref_image;
    float redux_weight = kDefaultReduxWeight;
    std::vector<std::filesystem::path> faces;
    float id_weight = kDefaultIdWeight;
};

}  // namespace image

class ImageEnginePlugin;

// The pipelines an engine runs; each returns the written picture's path.
struct ImagePipelines {
    using Run = std::function<std::expected<std::filesystem::path, kernel::KernelError>(
        const ImageEnginePlugin& engine, const image::Job& job, tensor::Generator& rng, std::stop_token stop)>;
    Run text_to_image;        // no reference faces
    Run pulid_text_to_image;  // with reference faces
    Run image_to_image;       // faces possibly none
};

class ImageEnginePlugin final : public ImagePlugin {
public:
    struct Params {
        tensor::Device device;
        std::filesystem::path models_dir;
        std::filesystem::path output_dir;
    };

    explicit ImageEnginePlugin(Params params, ImagePipelines pipelines = {});

    std::string id() const override { return "plugin-image"; }
    std::string name() const override { return "FLUX.1-schnell (ggml)"; }
    std::string description() const override {
        return "FLUX.1-schnell text-to-image on ggml from safetensors weights";
    }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override { return {}; }

    Result<GeneratedImage> generate(const T2IRequest& request, std::stop_token stop = {}) override;
    Result<GeneratedImage> image_to_image(const I2IRequest& request, std::stop_token stop = {}) override;

    const tensor::Device& device() const { return params_.device; }
    const std::filesystem::path& models_dir() const { return params_.models_dir; }
    const std::filesystem::path& output_dir() const { return params_.output_dir; }

private:
    Result<GeneratedImage> run(const ImagePipelines::Run& pipeline, std::string_view name, image::Job job,
                               std::optional<uint64_t> seed, std::stop_token stop);

    Params params_;
    ImagePipelines pipelines_;
    Semaphore gate_{1};  // one generation at a time, callers served in arrival order
};

// The device (logged as "[plugin-image] Device: …") and the two folders:
// VEXLUME_MODELS_DIR and VEXLUME_OUTPUT_DIR as set when valid UTF-8 (even
// empty), else <data home>/models and <data home>/output. Reads no file.
ImageEnginePlugin::Params image_params_from_env();
std::shared_ptr<ImageEnginePlugin> image_paths_from_env(ImagePipelines pipelines = {});

}  // namespace vx::plugins
