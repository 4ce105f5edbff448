// The image-engine plugin ("plugin-image"): compute device and the models and
// output folders, chosen when it is built. No engine is linked yet, so
// initialising it reports the models as not found.
#pragma once

#include "vx/kernel/kernel.h"

#include <filesystem>

namespace vx::plugins {

class ImagePlugin final : public kernel::Plugin {
public:
    static constexpr kernel::PluginKind kKind = kernel::PluginKind::Image;

    ImagePlugin(std::string device, std::filesystem::path models_dir, std::filesystem::path output_dir);

    std::string id() const override { return "plugin-image"; }
    std::string name() const override { return "Image Engine"; }
    std::string description() const override { return "Local text-to-image and image-to-image engine"; }
    std::expected<void, kernel::KernelError> initialize() override;
    std::expected<void, kernel::KernelError> shutdown() override { return {}; }

    const std::string& device() const { return device_; }
    const std::filesystem::path& models_dir() const { return models_dir_; }
    const std::filesystem::path& output_dir() const { return output_dir_; }

private:
    std::string device_;
    std::filesystem::path models_dir_, output_dir_;
};

// Device: the first CUDA device when the build has one, else "cpu" (logged).
// Folders: VEXLUME_MODELS_DIR / VEXLUME_OUTPUT_DIR, else <data home>/models and
// <data home>/output. Loads nothing and cannot fail.
ImagePlugin image_paths_from_env();

}  // namespace vx::plugins
