// Building the image plugin from the environment, and its initialisation,
// which fails until the image engine is linked in.
#include "vx/plugins/image.h"

#include "vx/log.h"
#include "vx/paths.h"

#include <cstdlib>

namespace vx::plugins {

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::image";

std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::filesystem::path(v) : fallback;
}
}  // namespace

ImagePlugin::ImagePlugin(std::string device, std::filesystem::path models_dir, std::filesystem::path output_dir)
    : device_(std::move(device)), models_dir_(std::move(models_dir)), output_dir_(std::move(output_dir)) {}

std::expected<void, kernel::KernelError> ImagePlugin::initialize() {
    VX_INFO(kTarget, "[plugin-image] Init...");
    // The engine is not part of this build yet; "[plugin-image] Ready." follows a real load.
    return std::unexpected(kernel::KernelError::model_not_found(
        "image engine is not available in this build (models folder " + models_dir_.string() + ")"));
}

ImagePlugin image_paths_from_env() {
    std::string device = "cpu";  // CUDA builds pick their first device here
    VX_INFO(kTarget, "[plugin-image] Device: {}", device);
    auto home = vx::paths::data_home_dir();
    return ImagePlugin(device, env_dir("VEXLUME_MODELS_DIR", home / "models"),
                       env_dir("VEXLUME_OUTPUT_DIR", home / "output"));
}

}  // namespace vx::plugins
