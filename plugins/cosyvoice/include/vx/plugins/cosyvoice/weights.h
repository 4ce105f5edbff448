// One F32 tensor of a safetensors file, for the engine's weight cells: a
// view into the mapped file that keeps the mapping alive, or an owned copy
// when the tensor does not sit on a float boundary.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vx/kernel/error.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::cosyvoice {

struct WeightCell {
    std::shared_ptr<tensor::WeightFile> file;
    std::vector<float> owned;
    std::span<const float> values;
};
using WeightCellPtr = std::shared_ptr<const WeightCell>;

// Failures are the inference variant with "open {}: {}", "safetensors parse
// {}: {}", "key '{}' not found in {}: {} (available: {})" or "Expected F32
// dtype for {}, got {}".
std::expected<WeightCellPtr, kernel::KernelError> load_weight_f32(const std::filesystem::path& path,
                                                                   std::string_view name);

}  // namespace vx::plugins::cosyvoice
