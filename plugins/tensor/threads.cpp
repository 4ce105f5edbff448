// The default thread count of vx/tensor/threads.h.
#include "vx/tensor/threads.h"

#include <ggml.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "vx/cpus.h"

namespace vx::tensor {

int engine_threads() {
    int n = 0;
    if (const char* v = std::getenv("VEXLUME_THREADS")) {
        const std::string_view s(v);
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole text must be a number: "8x" parses as 8 but stops at the x, so it counts as
        // unset.
        if (ec != std::errc() || end != s.data() + s.size()) n = 0;
    }
    if (n <= 0) n = int(std::min(usable_cpus(), unsigned(GGML_MAX_N_THREADS)));
    // A larger setting is cut to ggml's limit, and the result is at least 1.
    return std::clamp(n, 1, GGML_MAX_N_THREADS);
}

}  // namespace vx::tensor
