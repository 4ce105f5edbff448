// The vocabulary of the tensor layer: results that carry an error text, shapes
// written outer axis first (as a checkpoint lists them, [out, in]) and their
// text. ggml itself counts axes the other way (ne[0] is the innermost); the
// conversion lives here and nowhere else.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vx::tensor {

template <class T>
using Result = std::expected<T, std::string>;

// Outer axis first: a linear weight of 896 outputs and 128 inputs is {896, 128}.
using Shape = std::vector<int64_t>;

// Values on the host with their shape (outer axis first, C order): what goes
// into and comes out of an engine's models.
struct HostTensor {
    Shape shape;
    std::vector<float> values;
    bool operator==(const HostTensor&) const = default;
};

// "[896, 128]"; "[]" for a scalar.
std::string shape_text(std::span<const int64_t> shape);

// The shape of `t`, outer axis first, without the trailing axes of size 1
// (as ggml_n_dims counts, except that an axis of size 0 is kept).
Shape shape_of(const ggml_tensor* t);

// ggml's four sizes (innermost first) for `shape`; false when the rank is not
// 1..4 or a size is not positive.
bool to_ne(std::span<const int64_t> shape, int64_t ne[4]);

// Sends ggml's messages (a bad GGUF header, ...) to the program's log under
// "vexlume::tensor" instead of standard error; idempotent. Opening a weight
// file and creating a runner call it.
void route_ggml_log();

// "F32", "BF16", "Q8_0", ... (ggml's own names, upper case).
std::string type_text(ggml_type type);

}  // namespace vx::tensor
