// Shapes and type names of vx/tensor/tensor.h, and ggml's own log routed
// into the program's logger.
#include "vx/tensor/tensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "ggml_errors.h"
#include "vx/log.h"
#include "vx/tensor/finite.h"

namespace vx::tensor {

std::string shape_text(std::span<const int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// ggml keeps axis 0 innermost, so sizes are read backwards: ne {64, 5, 1, 1} becomes (5, 64).
// Outer axes of size 1 vanish: (1, 5, 64) also comes back as (5, 64).
Shape shape_of(const ggml_tensor* t) {
    int rank = 1;  // as ggml_n_dims, but a size of 0 counts as an axis
    for (int d = 3; d > 0 && rank == 1; --d)
        if (t->ne[d] != 1) rank = d + 1;
    Shape s;
    for (int d = rank - 1; d >= 0; --d) s.push_back(t->ne[d]);
    return s;
}

namespace {
// One per thread, so an error logged on another thread does not reach this thread's collector.
thread_local GgmlErrors* g_errors = nullptr;
}

// Collectors nest like a stack: each keeps the one it replaces and the destructor puts it back, so
// they must end in reverse order, on the thread that made them.
GgmlErrors::GgmlErrors() : outer_(g_errors) {
    route_ggml_log();
    g_errors = this;
}
GgmlErrors::~GgmlErrors() { g_errors = outer_; }

void GgmlErrors::note(std::string_view line) {
    // Only the innermost collector gets a line, and it keeps its first.
    if (!g_errors || !g_errors->first_.empty()) return;
    const size_t colon = line.find(": ");
    // Drops a leading function name: "f: no room" gives "no room", while "tensor 'a': bad" stays
    // whole for its space and quote.
    const bool prefixed =
        colon != std::string_view::npos && line.substr(0, colon).find_first_of(" '") == std::string_view::npos;
    g_errors->first_ = prefixed ? line.substr(colon + 2) : line;
}

void route_ggml_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        ggml_log_set(
            [](ggml_log_level level, const char* text, void*) {
                std::string_view line(text);
                while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
                if (line.empty()) return;
                if (level == GGML_LOG_LEVEL_ERROR) GgmlErrors::note(line);
                const auto vx_level = level == GGML_LOG_LEVEL_ERROR  ? vx::log::Level::Warn
                                      : level == GGML_LOG_LEVEL_WARN ? vx::log::Level::Info
                                                                     : vx::log::Level::Debug;
                vx::log::write(vx_level, "vexlume::tensor", line);
            },
            nullptr);
    });
}

// Reverses the order and pads with 1: (5, 64) gives {64, 5, 1, 1}. After a false result `ne` may
// be partly written.
bool to_ne(std::span<const int64_t> shape, int64_t ne[4]) {
    if (shape.empty() || shape.size() > 4) return false;
    for (int d = 0; d < 4; ++d) ne[d] = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] <= 0) return false;
        ne[shape.size() - 1 - i] = shape[i];
    }
    return true;
}

bool all_finite(std::span<const float> values) {
    // Without a branch per value: NaN and infinity both fail x - x == 0.
    float acc = 0.0f;
    // One NaN stays in the sum to the end. This needs IEEE semantics: under fast-math the compiler
    // may fold v - v to 0.
    for (float v : values) acc += v - v;
    return acc == 0.0f;
}

std::string type_text(ggml_type type) {
    std::string s = ggml_type_name(type);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

}  // namespace vx::tensor
