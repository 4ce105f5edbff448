// The files the workers pass between jobs (conditionings, latents, features,
// tokens): "VXTN", a version, the element type, the rank and the extents,
// then the elements, all little-endian. Written whole through a sibling, so
// a reader never sees half a file; reading checks every header field against
// the file's length and answers a text instead of trusting it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vx::worker {

inline constexpr uint32_t kTensorFileVersion = 1;

enum class DType : uint32_t { F32 = 1, I32 = 2 };

struct Tensor {
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    std::vector<float> f32;    // the elements when dtype is F32
    std::vector<int32_t> i32;  // the elements when dtype is I32

    static Tensor floats(std::vector<int64_t> shape, std::vector<float> values);
    static Tensor ints(std::vector<int64_t> shape, std::vector<int32_t> values);
};

std::expected<void, std::string> write_tensor(const std::filesystem::path& path, const Tensor& tensor);

// The tensor of `path`, which must hold `dtype` and a shape matching
// `shape` (same rank; an extent of -1 matches any).
std::expected<Tensor, std::string> read_tensor(const std::filesystem::path& path, DType dtype,
                                               std::span<const int64_t> shape);

}  // namespace vx::worker
