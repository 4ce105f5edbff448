// Weight files and the weight store. A WeightFile is one safetensors or GGUF
// file, mapped and checked at open, whose tensors are ggml tensors pointing
// into the mapping (in their stored type, no copy) or owned F32 copies
// (F16 and BF16 widened, F32 copied). Which a model takes is the model's
// choice: the image engine keeps its large models (FLUX, T5) in their stored
// type, BF16, F16 or quantized, as F32 copies of them would not fit in
// memory; the speech engine holds its small ones (Qwen2, the flow model) as
// owned F32 so that they compute in F32 (and a decode step, which reads every
// matrix once, read F32 from the file's pages at about half the speed of
// anonymous memory on the virtual machines we measured). A copied tensor's
// file pages are given back at once, so such a model holds its F32 size, not
// that and the file's. A WeightStore is a named, scoped view of one file that
// checks the shape of every tensor it hands out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vx/mapped_file.h"
#include "vx/tensor/tensor.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace vx::tensor {

struct TensorEntry {
    std::string name;   // GGUF names lose a "model.diffusion_model." prefix
    ggml_type type = GGML_TYPE_F32;
    Shape shape;        // outer axis first, as stored
    size_t offset = 0;  // from the start of the file
    size_t bytes = 0;
};

struct WeightFileParams {
    size_t max_header_bytes = 100u << 20;  // safetensors JSON header
    MappedFile::Advice advice = MappedFile::Advice::normal;
};

class WeightFile {
public:
    // A GGUF file when it starts with "GGUF", else safetensors.
    static Result<std::shared_ptr<WeightFile>> open(const std::filesystem::path& path,
                                                    const WeightFileParams& params = {});

    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::vector<TensorEntry>& entries() const { return entries_; }
    const TensorEntry* find(std::string_view name) const;
    const MappedFile& mapping() const { return map_; }

    // The entry as a ggml tensor, made once and kept for the file's life:
    // over the mapping in its stored type, or (widen_f32, F16, BF16 and F32)
    // an owned F32 copy. A tensor whose offset does not suit its type's
    // alignment is copied into aligned memory instead of mapped. Thread-safe.
    Result<ggml_tensor*> tensor(const TensorEntry& entry, bool widen_f32);

private:
    WeightFile() = default;
    Result<void> parse_safetensors(const WeightFileParams& params);
    Result<void> parse_gguf();
    Result<void> finish();
    Result<ggml_backend_buffer*> owned_buffer(const std::string& name, size_t bytes);

    std::filesystem::path path_;
    MappedFile map_;
    std::vector<TensorEntry> entries_;
    std::map<std::string, size_t, std::less<>> index_;
    std::mutex mu_;
    ggml_context* meta_ = nullptr;
    ggml_backend_buffer* mapped_buf_ = nullptr;
    std::vector<ggml_backend_buffer*> owned_;
    std::map<std::pair<std::string, bool>, ggml_tensor*> made_;
};

class WeightStore {
public:
    explicit WeightStore(std::shared_ptr<WeightFile> file) : file_(std::move(file)) {}

    // One more prefix component; it may itself hold points ("layers.3").
    WeightStore scope(std::string_view component) const;
    // The prefix components and `name` joined with ".".
    std::string full_name(std::string_view name) const;
    bool contains(std::string_view name) const;

    // The tensor under full_name(name) with exactly `expected` (outer axis
    // first): "cannot find tensor {}" or "shape mismatch for {}, expected: {},
    // got: {}". Rank-1 tensors (norm weights, biases) come as owned F32
    // copies, others in their stored type.
    Result<ggml_tensor*> get(const Shape& expected, std::string_view name) const;

    const std::shared_ptr<WeightFile>& file() const { return file_; }

private:
    std::shared_ptr<WeightFile> file_;
    std::vector<std::string> prefix_;
};

}  // namespace vx::tensor
