// Devices, threads, dtypes and the linear-layer product: the environment
// switches and their exact matching, the path decision table, the once-per-process
// VEXLUME_QMM_F16 switches, and the half-precision path on the CPU against a
// dequantized F32 product.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "vx/tensor/device.h"
#include "vx/cpus.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/tensor_messages.h"
#include "vx/tensor/threads.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/tensor/weights.h"
#include "vx/testing/scoped_env.h"
#include "vx/testing/test_home.h"

using namespace vx::tensor;

namespace {

const Device kCuda{DeviceKind::cuda, 0};

}  // namespace

TEST(Devices, ThreadsFromTheVariableElseTheUsableCpus) {
    // Read at run time, so the fallback rows hold on a machine with any number of CPUs. A number
    // above 512 is capped, while zero, a negative, trailing space or a word falls back to this
    // count.
    const int usable = int(vx::usable_cpus());
    struct Case {
        const char* value;
        int threads;
    } cases[] = {{"3", 3}, {"1", 1}, {"100000", 512}, {nullptr, usable}, {"", usable},
                 {"0", usable}, {"-2", usable}, {"2 ", usable}, {"two", usable}};
    for (const auto& c : cases) {
        vx::testing::ScopedEnv env("VEXLUME_THREADS", c.value);
        EXPECT_EQ(engine_threads(), c.threads) << (c.value ? c.value : "(unset)");
    }
    // One past the cap is refused by the runner rather than lowered. The range check comes before
    // any backend is set up, so the message is the one for the thread count.
    auto runner = Runner::create({.n_threads = 513});
    ASSERT_FALSE(runner);
    EXPECT_EQ(runner.error(), fmt::format(msg::kThreadPool, 513));
}

// Only the exact text counts: another case, a trailing space or bytes that are not UTF-8 behave as
// if the variable were unset.
TEST(Devices, T5DeviceAndFluxDtypeMatchExactly) {
    struct Case {
        const char* value;
        bool cpu;
    } t5[] = {{"cpu", true}, {"CPU", false}, {"cpu ", false}, {"", false}, {nullptr, false}, {"\xff\xfe", false}};
    for (const auto& c : t5) {
        vx::testing::ScopedEnv env("FLUX_T5_DEVICE", c.value);
        EXPECT_EQ(t5_device(kCuda), c.cpu ? Device{} : kCuda) << (c.value ? c.value : "(unset)");
        // With the CPU as the main device the answer is the CPU whatever the variable says; no
        // value moves the encoder to a GPU.
        EXPECT_EQ(t5_device(Device{}), Device{});
    }
    struct Dtype {
        const char* value;
        bool cuda;
        // Without CUDA the type is F32 with or without the variable; with CUDA it is BF16 unless
        // the variable is exactly "f32".
        ggml_type want;
    } dtypes[] = {
        {"f32", false, GGML_TYPE_F32}, {nullptr, false, GGML_TYPE_F32}, {"f32", true, GGML_TYPE_F32},
        {"F32", true, GGML_TYPE_BF16}, {nullptr, true, GGML_TYPE_BF16}, {"f32 ", true, GGML_TYPE_BF16},
    };
    for (const auto& c : dtypes) {
        vx::testing::ScopedEnv env("VEXLUME_FLUX_DTYPE", c.value);
        EXPECT_EQ(flux_dtype(c.cuda), c.want) << (c.value ? c.value : "(unset)") << " cuda " << c.cuda;
    }
}

// "0" alone switches the half-precision path off and "force" alone forces it; near misses such as
// "00", "false" or "Force" keep the default, allowed but not forced.
TEST(Devices, QmmSwitchesAndPathDecision) {
    struct Sw {
        const char* value;
        bool allowed, forced;
    } switches[] = {
        {nullptr, true, false}, {"0", false, false}, {"00", true, false},     {"false", true, false},
        {"force", true, true},  {"Force", true, false}, {"force ", true, false}, {"", true, false},
    };
    for (const auto& c : switches) {
        const QmmSwitches s = qmm_switches(c.value);
        EXPECT_EQ(s.allowed, c.allowed) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(s.forced, c.forced) << (c.value ? c.value : "(unset)");
    }
    const QmmPath kernel = QmmPath::quantized_kernel, half = QmmPath::half_precision;
    struct Path {
        const char* value;
        ggml_type x;
        bool cuda;
        // By default CUDA takes the half-precision path for BF16 and F16 inputs only; "force" adds
        // F32 inputs, "0" sends them all to the kernel, and without CUDA even "force" stays on the
        // kernel.
        QmmPath want;
    } paths[] = {
        {nullptr, GGML_TYPE_BF16, true, half},   {nullptr, GGML_TYPE_F16, true, half},
        {nullptr, GGML_TYPE_F32, true, kernel},  {nullptr, GGML_TYPE_BF16, false, kernel},
        {"0", GGML_TYPE_BF16, true, kernel},     {"0", GGML_TYPE_F32, true, kernel},
        {"force", GGML_TYPE_F32, true, half},    {"force", GGML_TYPE_F32, false, kernel},
        {"00", GGML_TYPE_BF16, true, half},      {"false", GGML_TYPE_F32, true, kernel},
    };
    for (const auto& c : paths)
        EXPECT_EQ(qmm_path(c.x, c.cuda, qmm_switches(c.value)), c.want)
            << (c.value ? c.value : "(unset)") << " " << type_text(c.x) << " cuda " << c.cuda;
}

// In a child process, so that the switches are read there for the first time.
TEST(Devices, QmmSwitchesAreReadOncePerProcess) {
    // This style runs the test binary afresh for the child, where a plain fork would inherit
    // switches that an earlier test in this process had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second check must still see the state of "0" although the variable now says "force". The
    // child reports through its exit code, 0 only if both checks held, and leaves by _Exit, which
    // skips static destructors and exit handlers.
    EXPECT_EXIT(
        {
            ::setenv("VEXLUME_QMM_F16", "0", 1);
            const bool first = !qmm_f16_allowed() && !qmm_f16_forced();
            ::setenv("VEXLUME_QMM_F16", "force", 1);
            const bool kept = !qmm_f16_allowed() && !qmm_f16_forced();
            std::_Exit(first && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A rank-3 (2, n, k) input against a quantized (m, k) weight gives (2, n, m)
// in the input's type, on the half-precision path and on the CPU's path.
TEST(Devices, HalfPrecisionPathOnTheCpu) {
    using vx::tensor::testing::ramp_values;
    // The sizes all differ, so a swapped axis shows up in the shape check; K is two whole Q8_0
    // blocks of 32.
    constexpr int64_t K = 64, M = 5, N = 3;
    vx::testing::TestHome home;
    const auto wv = ramp_values(K * M, 21), xv = ramp_values(2 * N * K, 22);
    ASSERT_TRUE(vx::tensor::testing::write_gguf(home.root() / "w.gguf", {{"linear.weight", GGML_TYPE_Q8_0, {M, K}, wv}}));
    auto file = WeightFile::open(home.root() / "w.gguf");
    ASSERT_TRUE(file) << file.error();
    ggml_tensor* w = *WeightStore(*file).get({M, K}, "linear.weight");
    // The reference: the weight's own dequantized values in an F32 product.
    std::vector<float> wd(K * M);
    // Starting from the stored weight keeps its quantization error out of the comparison: what
    // remains is the rounding of the input and of the product itself.
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(w->data, wd.data(), K * M);

    auto runner = Runner::create({.n_threads = 1});
    ASSERT_TRUE(runner);
    for (ggml_type xt : {GGML_TYPE_BF16, GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (bool half : {true, false}) {
            // A fresh graph each turn, since all turns share one runner: placing the next graph
            // displaces this one, so its result has to be read before that.
            Graph g;
            // Sizes go in innermost first, the reverse of the (2, N, K) order in which shape_of
            // reports them.
            ggml_tensor* x = *g.input_f32(std::vector<int64_t>{K, N, 2}, xv);
            if (xt != GGML_TYPE_F32) x = *g.cast(x, xt);
            auto y = half ? half_precision_matmul(g, w, x) : quantized_matmul_forward(g, w, x, Device{});
            ASSERT_TRUE(y) << y.error();
            EXPECT_EQ((*y)->type, xt);
            EXPECT_EQ(shape_of(*y), (Shape{2, N, M}));
            // Must come before compute, which builds the graph from its outputs.
            g.output(*y);
            ASSERT_TRUE((*runner)->compute(g, {}));
            const auto got = *read_f32(*y);
            // The input as its type keeps it (BF16 keeps 8 bits of mantissa).
            const double tol = xt == GGML_TYPE_BF16 ? 0.1 : 0.02;
            for (int64_t b = 0; b < 2; ++b)
                for (int64_t n = 0; n < N; ++n)
                    for (int64_t m = 0; m < M; ++m) {
                        double ref = 0;
                        // Both arrays are flat with the last axis fastest: for b = 1, n = 2 the
                        // input row starts at (3 + 2) * 64 = 320, and with m = 4 the result is at
                        // 5 * 5 + 4 = 29, the last of 30.
                        for (int64_t k = 0; k < K; ++k) ref += double(wd[m * K + k]) * xv[(b * N + n) * K + k];
                        // The bound is absolute near zero and relative for large values: with BF16
                        // a reference of 4 allows 0.1 * (1 + 4) = 0.5, and a reference of 0 still
                        // allows 0.1.
                        ASSERT_NEAR(got[(b * N + n) * M + m], ref, tol * (1 + std::fabs(ref)))
                            << type_text(xt) << (half ? " half" : " kernel") << " " << b << "," << n << "," << m;
                    }
        }
    }
}
