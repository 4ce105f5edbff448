// Test helpers of the tensor layer and of the engines built on it: reading
// numpy .npy references and comparing against them, writing GGUF files of
// mixed block types with ggml's own quantizer, and the folders where
// generated fixtures and (opt-in) real model files are found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vx/tensor/tensor.h"

namespace vx::tensor::testing {

// A .npy array of little-endian f4, f2, f8 or i4 values, widened to float,
// C order, shape outer axis first.
struct Npy {
    Shape shape;
    std::vector<float> values;
};
Result<Npy> read_npy(const std::filesystem::path& path);

// One tensor of a GGUF file: F32 values (outer axis first, C order) stored as
// `type` (F32, F16, or a block type through ggml_quantize_chunk; a block
// type's innermost size must be a multiple of its block; names have at most
// 63 bytes, as in every GGUF file).
struct GgufTensor {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    Shape shape;
    std::vector<float> values;
};
Result<void> write_gguf(const std::filesystem::path& path, const std::vector<GgufTensor>& tensors);

// <build>/plugins/tensor/tests/fixtures, where the fixture scripts write.
std::filesystem::path fixture_dir();

// VEXLUME_REAL_MODELS_DIR when set to an existing folder (laid out like the
// models folder); tests of the real-models label skip without it.
std::optional<std::filesystem::path> real_models_dir();

// ‖got − want‖ / ‖want‖ in f64; infinite when the sizes differ or nothing is
// compared.
double rel_l2(const std::vector<float>& got, const std::vector<float>& want);

// Deterministic values in [-1, 1) for tests that need many of them.
std::vector<float> ramp_values(size_t n, uint32_t seed);

}  // namespace vx::tensor::testing
