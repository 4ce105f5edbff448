// PyTorch checkpoints (a zip archive holding a pickled state dictionary and
// one entry per storage) read over a read-only mapping: stored entries are
// used in place, and the pickle is read by a restricted unpickler that knows
// only what a state dictionary needs and refuses every other global or opcode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/mapped_file.h"
#include "vx/tensor/tensor.h"

namespace vx::plugins::image::pulid {

using tensor::Result;
using tensor::Shape;

enum class StorageType { f64, f32, f16, bf16, i64, i32, i16, i8, u8, boolean };

size_t element_size(StorageType type);
std::string_view storage_type_text(StorageType type);

// One tensor of the state dictionary: a strided view into its storage, whose
// bytes lie in the mapping. Offset and strides count elements; every element
// the view reaches was checked to lie inside the storage.
struct CheckpointTensor {
    std::string key;
    StorageType type = StorageType::f32;
    Shape shape;                   // outer axis first
    std::vector<int64_t> strides;  // one per axis
    int64_t offset = 0;
    std::span<const std::byte> storage;
};

class Checkpoint {
public:
    // Every tensor whose key begins with `key_prefix` (empty: all of them);
    // the storages of the others are never touched.
    static Result<Checkpoint> open(const std::filesystem::path& path, std::string_view key_prefix = {});

    const std::vector<CheckpointTensor>& tensors() const { return tensors_; }

private:
    MappedFile map_;
    std::vector<CheckpointTensor> tensors_;
};

// The tensor's values in C order, widened to F32 (F32, F64, F16, BF16 only).
Result<std::vector<float>> to_f32_values(const CheckpointTensor& t);

}  // namespace vx::plugins::image::pulid
