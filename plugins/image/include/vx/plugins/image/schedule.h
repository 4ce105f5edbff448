// The timestep lists of the denoising loop: from noise (flux_schedule) and
// image-to-image's cut of a longer list (img2img_schedule). Dev FLUX files
// shift the times towards 1 by the picture's token count; schnell files keep
// the linear times. Both read the chosen FLUX file at every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vx::plugins::image {

// steps + 1 times, from 1 down to 0.
std::vector<double> flux_schedule(const std::filesystem::path& models, uint32_t steps, uint32_t width,
                                  uint32_t height);

struct Img2ImgSchedule {
    std::vector<double> times;  // steps + 1 of them, or none for strength <= 0
    double start = 0;
};
// The last steps + 1 times of the schedule of ⌊steps ÷ strength⌋ steps (at
// least steps + 1). Only the kept times are computed, so a tiny strength
// costs no more than a large one.
Img2ImgSchedule img2img_schedule(const std::filesystem::path& models, uint32_t steps, uint32_t width,
                                 uint32_t height, float strength);

}  // namespace vx::plugins::image
