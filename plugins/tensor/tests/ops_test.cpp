// Checked ops: shapes and types ggml would abort on become texts, a small
// block built from them (RMS norm, SiLU, linear layer, softmax) matches the
// torch reference written by the fixture script, the exact GELU and Mish
// match their definitions written out in double, and a copy of a swap of
// the inner axes is the transpose.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "vx/tensor/graph.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/tensor_messages.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/tensor/weights.h"

using namespace vx::tensor;
using vx::tensor::testing::fixture_dir;
using vx::tensor::testing::read_npy;

namespace {

// Builds an F32 input whose values are all 0.5, for tests where only shape and type matter. Sizes
// go innermost first, so {4, 3} is three rows of four values, which the messages print as "[3,
// 4]".
ggml_tensor* input(Graph& g, std::initializer_list<int64_t> ne) {
    // The value count has to equal the product of the sizes, because input_f32 refuses a mismatch
    // and the result is dereferenced here without a check.
    size_t n = 1;
    for (auto d : ne) n *= static_cast<size_t>(d);
    std::vector<int64_t> v(ne);
    return *g.input_f32(v, std::vector<float>(n, 0.5f));
}

}  // namespace

// Each case holds a call that must be refused and the full text expected back. The cases share one
// graph and its operands, so a refused call must also leave these usable for the cases after it.
TEST(CheckedOps, BadOperandsGiveTexts) {
    Graph g;
    ggml_tensor* a = input(g, {4, 3});     // [3, 4] outer first
    ggml_tensor* b = input(g, {5, 2});     // [2, 5]
    ggml_tensor* c = input(g, {4, 2, 3});  // [3, 2, 4]
    // Two I32 values that serve as a wrong type for concat and rms_norm, and as a position list
    // too short for the three positions of c.
    ggml_tensor* rows = *g.input_i32(std::vector<int64_t>{2}, std::vector<int32_t>{0, 1});
    ggml_tensor* empty = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 4, 0);  // as a file may declare one
    // A few refusals rest on arithmetic. The view of two rows of 16 bytes from byte 20 ends at 20
    // + 16 + 16 = 52, past the 48 bytes of a. Frames of 7 over rows of 4 padded by 1 + 1 find only
    // 6 values. The kernel c is 4 long, while the reshaped signal has the right 2 channels but a
    // length of 2. Two groups do not divide 3 channels.
    struct Case {
        const char* what;
        // Runs only when the loop below calls it. It captures the graph and operands by reference,
        // so they have to outlive the array.
        std::function<Result<ggml_tensor*>()> op;
        // Put together from the same message formats the library uses, so rewording a message does
        // not break the test, while a wrong argument or a wrong choice of message does.
        std::string text;
    } cases[] = {
        {"mul_mat inner", [&] { return g.mul_mat(a, b); },
         fmt::format(msg::kOpFailed, "mul_mat", fmt::format(msg::kMulMatInner, "[3, 4]", "[2, 5]"))},
        {"mul_mat empty", [&] { return g.mul_mat(empty, a); },
         fmt::format(msg::kOpFailed, "mul_mat", fmt::format(msg::kEmpty, "[0, 4]"))},
        {"mul_mat batch", [&] { return g.mul_mat(c, a); },
         fmt::format(msg::kOpFailed, "mul_mat", fmt::format(msg::kBroadcast, "[3, 2, 4]", "[3, 4]"))},
        {"add broadcast", [&] { return g.add(a, b); },
         fmt::format(msg::kOpFailed, "add", fmt::format(msg::kBroadcast, "[2, 5]", "[3, 4]"))},
        {"mul broadcast", [&] { return g.mul(a, c); },
         fmt::format(msg::kOpFailed, "mul", fmt::format(msg::kBroadcast, "[3, 2, 4]", "[3, 4]"))},
        {"concat sizes", [&] { return g.concat(a, b, 1); },
         fmt::format(msg::kOpFailed, "concat", fmt::format(msg::kConcatSizes, "[3, 4]", "[2, 5]", 1))},
        {"concat axis", [&] { return g.concat(a, a, 4); },
         fmt::format(msg::kOpFailed, "concat", fmt::format(msg::kAxis, 4, 3))},
        {"concat types", [&] { return g.concat(a, rows, 0); },
         fmt::format(msg::kOpFailed, "concat", fmt::format(msg::kTypesDiffer, "F32", "I32"))},
        {"reshape count", [&] { return g.reshape(a, {5, 2}); },
         fmt::format(msg::kOpFailed, "reshape", fmt::format(msg::kElements, "[3, 4]", 12, "[2, 5]", 10))},
        {"reshape zero", [&] { return g.reshape(a, {12, 0}); },
         fmt::format(msg::kOpFailed, "reshape", fmt::format(msg::kShapeArg, "[0, 12]"))},
        {"reshape permuted", [&] { return g.reshape(*g.permute(a, 1, 0, 2, 3), {12}); },
         fmt::format(msg::kOpFailed, "reshape", fmt::format(msg::kNotContiguous, "[4, 3]"))},
        {"view outside", [&] { return g.view(a, {4, 2}, {16}, 20); },
         fmt::format(msg::kOpFailed, "view", fmt::format(msg::kViewOutside, "[2, 4]", 20, 48, "[3, 4]"))},
        {"permute", [&] { return g.permute(a, 0, 0, 1, 2); },
         fmt::format(msg::kOpFailed, "permute", fmt::format(msg::kPermutation, 0, 0, 1, 2))},
        {"get_rows index type", [&] { return g.get_rows(a, b); },
         fmt::format(msg::kOpFailed, "get_rows", fmt::format(msg::kType, "an index", "F32", "I32"))},
        {"get_rows index past the rows", [&] { return g.get_rows(a, *g.input_i32(std::vector<int64_t>{2}, std::vector<int32_t>{1, 3})); },
         fmt::format(msg::kOpFailed, "get_rows", fmt::format(msg::kIndexRange, 3, 2))},
        {"get_rows negative index", [&] { return g.get_rows(a, *g.input_i32(std::vector<int64_t>{1}, std::vector<int32_t>{-1})); },
         fmt::format(msg::kOpFailed, "get_rows", fmt::format(msg::kIndexRange, -1, 2))},
        {"rope dims", [&] { return g.rope_ext(c, rows, 6, 0, 10000.0f); },
         fmt::format(msg::kOpFailed, "rope_ext", fmt::format(msg::kRopeDims, 6, 4))},
        {"rope positions", [&] { return g.rope_ext(c, rows, 4, 0, 10000.0f); },
         fmt::format(msg::kOpFailed, "rope_ext", fmt::format(msg::kPositions, "[2]", "[3, 2, 4]"))},
        {"norm of ints", [&] { return g.rms_norm(rows, 1e-6f); },
         fmt::format(msg::kOpFailed, "rms_norm", fmt::format(msg::kType, "an", "I32", "F32"))},
        {"norm epsilon", [&] { return g.norm(a, -1.0f); },
         fmt::format(msg::kOpFailed, "norm", fmt::format(msg::kEpsilon, -1.0f))},
        {"rms_norm permuted", [&] { return g.rms_norm(*g.permute(a, 1, 0, 2, 3), 1e-6f); },
         fmt::format(msg::kOpFailed, "rms_norm", fmt::format(msg::kNotContiguous, "[4, 3]"))},
        {"scale of a strided view", [&] { return g.scale(*g.view(a, {2, 3}, {16}, 0), 2.0f); },
         fmt::format(msg::kOpFailed, "scale", fmt::format(msg::kNotContiguous, "[3, 2]"))},
        {"add to a permuted", [&] { return g.add(*g.permute(a, 1, 0, 2, 3), input(g, {1})); },
         fmt::format(msg::kOpFailed, "add", fmt::format(msg::kNotContiguous, "[4, 3]"))},
        {"soft_max mask", [&] { return g.soft_max_ext(a, b, 1.0f, 0.0f); },
         fmt::format(msg::kOpFailed, "soft_max_ext", fmt::format(msg::kMaskShape, "[2, 5]", "[3, 4]"))},
        {"conv_1d channels", [&] { return g.conv_1d(c, a, 1, 0, 1); },
         fmt::format(msg::kOpFailed, "conv_1d", fmt::format(msg::kChannels, "[3, 2, 4]", "[3, 4]"))},
        {"conv_1d too short", [&] { return g.conv_1d(c, *g.reshape(c, {2, 2, 6}), 1, 0, 1); },
         fmt::format(msg::kOpFailed, "conv_1d", fmt::format(msg::kKernelTooLarge, "[3, 2, 4]", "[6, 2, 2]"))},
        {"frame_columns too short", [&] { return g.frame_columns(a, 7, 1, 1); },
         fmt::format(msg::kOpFailed, "frame_columns", fmt::format(msg::kKernelTooLarge, "[7]", "[3, 4]"))},
        {"frame_columns padding", [&] { return g.frame_columns(a, 3, -1, 0); },
         fmt::format(msg::kOpFailed, "frame_columns", msg::kPadding)},
        {"group_norm", [&] { return g.group_norm(c, 2, 1e-5f); },
         fmt::format(msg::kOpFailed, "group_norm", fmt::format(msg::kGroups, 2, 3))},
        {"cast quantized", [&] { return g.cast(a, GGML_TYPE_Q8_0); },
         fmt::format(msg::kOpFailed, "cast", fmt::format(msg::kType, "a", "F32", "a conversion the CPU has to Q8_0"))},
    };
    // A case that is wrongly accepted ends the test, since there is no error to read from it; a
    // differing text is recorded and the remaining cases still run.
    for (const auto& k : cases) {
        auto r = k.op();
        ASSERT_FALSE(r) << k.what;
        EXPECT_EQ(r.error(), k.text) << k.what;
    }
    // Three values are declared and two given. The graph is a new one because g already holds
    // inputs, and the expected text is that of a first input.
    Graph fresh;
    auto size = fresh.input_f32(std::vector<int64_t>{3}, std::vector<float>{1, 2});
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error(), fmt::format(msg::kInputSize, 0, "[3]", 2));
}

// Chains scale ops until the graph refuses one. With a limit of 8, twenty attempts are more than
// enough, and the test does not fix which attempt is the first to fail.
TEST(CheckedOps, NodeLimitIsATextNotAnAbort) {
    GraphParams p;
    p.max_nodes = 8;
    Graph g(p);
    // Held as a Result, so the loop can put either the next tensor or the refusal in the same
    // variable.
    Result<ggml_tensor*> t = input(g, {4});
    // The check of t stops the loop at the first refusal, which keeps the error for the assertions
    // below and avoids dereferencing a failed result.
    for (int i = 0; i < 20 && t; ++i) t = g.scale(*t, 2.0f);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), fmt::format(msg::kOpFailed, "scale", fmt::format(msg::kNodeLimit, 8)));
}

TEST(CheckedOps, SmallBlockMatchesTorch) {
    auto f = WeightFile::open(fixture_dir() / "small.safetensors");
    ASSERT_TRUE(f) << f.error();
    // The scope prefixes the names asked for later, so "norm.weight" is looked up under "model".
    const WeightStore model = WeightStore(*f).scope("model");
    auto x = read_npy(fixture_dir() / "block_x.npy");
    auto want = read_npy(fixture_dir() / "block_y.npy");
    // Both arrays are dereferenced from here on, so a fixture that cannot be read has to end the
    // test at this point.
    ASSERT_TRUE(x && want);

    Graph g;
    // Three rows of 16 values, innermost size first as in ggml.
    auto h = g.input_f32(std::vector<int64_t>{16, 3}, x->values);
    auto norm_w = model.get({16}, "norm.weight");
    // Weight shapes are given outer first, as torch prints them: {8, 16} is 8 rows of 16, whose
    // inner size matches the 16 values of a row of h.
    auto w = model.scope("layers.0.self_attn.q_proj").get({8, 16}, "weight");
    auto bias = model.scope("layers.0.self_attn.q_proj").get({8}, "bias");
    ASSERT_TRUE(h && norm_w && w && bias);
    // Each later step runs only if the one before it succeeded. The first failure therefore passes
    // through unchanged, and its text is what the assertion after the chain prints.
    auto y = g.rms_norm(*h, 1e-6f);
    if (y) y = g.mul(*y, *norm_w);
    if (y) y = g.unary(*y, GGML_UNARY_OP_SILU);
    if (y) y = g.mul_mat(*w, *y);
    if (y) y = g.add(*y, *bias);
    // No mask and a scale of 1, so this is the plain softmax over the 8 outputs of each row.
    if (y) y = g.soft_max_ext(*y, nullptr, 1.0f, 0.0f);
    ASSERT_TRUE(y) << y.error();
    g.output(*y);

    auto runner = Runner::create({.n_threads = 1});
    ASSERT_TRUE(runner) << runner.error();
    ASSERT_TRUE((*runner)->compute(g, {}));
    auto got = read_f32(*y);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), want->values.size());
    // Softmax values lie between 0 and 1, so one absolute tolerance suits all of them.
    for (size_t i = 0; i < got->size(); ++i) EXPECT_NEAR((*got)[i], want->values[i], 2e-3f) << i;
}

// The exact GELU over values from -12 to 12 and Mish from -30 to 30 (zero,
// both tails, a count that leaves a short last vector for every thread
// count), in the kernels where the CPU has AVX2 and in ggml's ops elsewhere,
// against their definitions in double.
TEST(CheckedOps, ActivationsMatchTheirDefinitions) {
    struct Case {
        const char* name;
        // Inputs run evenly from -range to +range.
        float range;
        // Takes the graph as an argument because a new one is built for each thread count.
        std::function<Result<ggml_tensor*>(Graph&, ggml_tensor*)> op;
        std::function<double(double)> want;
        std::function<double(double, double)> tolerance;  // of x and the wanted value
    };
    // The bound for mish is relative, so its tiny values in the negative tail are checked too:
    // near x = -30 the result is about -2.8e-12 and may be off by only about 2.8e-18. The added
    // 1e-30 matters at x = 0, where the relative part is zero.
    const Case cases[] = {
        {"gelu", 12.0f, [](Graph& g, ggml_tensor* x) { return g.unary(x, GGML_UNARY_OP_GELU_ERF); },
         [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); },
         // erf's error (1.5e-7, halved) and the result's rounding, each about 1e-7 · |x|
         [](double v, double) { return 2e-7 * (1.0 + std::fabs(v)); }},
        {"mish", 30.0f, [](Graph& g, ggml_tensor* x) { return g.mish(x); },
         [](double v) { return v * std::tanh(std::log1p(std::exp(v))); },
         [](double, double w) { return 1e-6 * std::fabs(w) + 1e-30; }},
    };
    // 1003 is 125 vectors of eight floats and 3 values over.
    constexpr int64_t n = 1003;
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    for (const Case& c : cases) {
        std::vector<float> x(n);
        // Index 0 gives -range and index 1002 gives +range; the middle index, 501, falls on zero.
        for (int64_t i = 0; i < n; ++i) x[size_t(i)] = c.range * (2.0f * float(i) / float(n - 1) - 1.0f);
        x[501] = 0.0f;
        // A tiny negative value next to zero. For mish the wanted result is about -6e-31, below
        // the 1e-30 floor of its tolerance, so a kernel that returns zero here passes as well.
        x[502] = -1e-30f;
        for (int threads : {1, 3}) {
            Graph g;
            ggml_tensor* in = *g.input_f32(std::vector<int64_t>{n}, x);
            auto y = c.op(g, in);
            ASSERT_TRUE(y) << y.error();
            // The op shows that the kernel was really chosen; without this, a silent fall back to
            // ggml's op could still pass the comparison. On other CPUs nothing is asserted about
            // the op.
            if (avx2) {
                EXPECT_EQ((*y)->op, GGML_OP_MAP_CUSTOM1) << c.name;
            }
            g.output(*y);
            auto runner = Runner::create({.n_threads = threads});
            ASSERT_TRUE(runner) << runner.error();
            ASSERT_TRUE((*runner)->compute(g, {}));
            const auto got = *read_f32(*y);
            ASSERT_EQ(got.size(), size_t(n));
            for (size_t i = 0; i < got.size(); ++i) {
                // The definition is evaluated at the float the graph was given, so rounding of the
                // input does not count as an error of the op.
                const double want = c.want(x[i]);
                ASSERT_NEAR(got[i], want, c.tolerance(x[i], want)) << c.name << " of " << x[i] << ", " << threads << " threads";
            }
        }
    }
}

// Grouped-query attention through flash_attn_ext (F16 and F32 keys and
// values, a causal F16 mask) against attention written out in double.
TEST(CheckedOps, FlashAttentionMatchesWrittenOutAttention) {
    using vx::tensor::testing::ramp_values;
    // Two query heads share a single key and value head, so kv and vv hold D * Nk values with no
    // head axis.
    constexpr int64_t D = 8, Nq = 3, Nk = 5, H = 2;
    const auto qv = ramp_values(D * Nq * H, 31), kv = ramp_values(D * Nk, 32), vv = ramp_values(D * Nk, 33);
    std::vector<float> maskv(Nk * Nq);
    // Query n sees keys 0 to n + 2: the first query loses keys 3 and 4, the second loses key 4,
    // and the third sees all five. No query is left without a key, which would make the sum of its
    // weights zero.
    for (int64_t n = 0; n < Nq; ++n)
        for (int64_t j = 0; j < Nk; ++j) maskv[n * Nk + j] = j > n + 2 ? -INFINITY : 0.0f;
    const float scale = 0.35f;
    auto runner = Runner::create({.n_threads = 2});
    ASSERT_TRUE(runner);
    for (ggml_type kvt : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        Graph g;
        ggml_tensor* q = *g.input_f32(std::vector<int64_t>{D, Nq, H}, qv);
        ggml_tensor* k = *g.input_f32(std::vector<int64_t>{D, Nk, 1}, kv);
        ggml_tensor* v = *g.input_f32(std::vector<int64_t>{D, Nk, 1}, vv);
        // Half floats have an infinity, so the masked entries stay -INFINITY through the cast.
        ggml_tensor* mask = *g.cast(*g.input_f32(std::vector<int64_t>{Nk, Nq}, maskv), GGML_TYPE_F16);
        // The input tensors are F32 already, so only the F16 round needs casts.
        if (kvt != GGML_TYPE_F32) k = *g.cast(k, kvt), v = *g.cast(v, kvt);
        auto out = g.flash_attn_ext(q, k, v, mask, scale);
        ASSERT_TRUE(out) << out.error();
        g.output(*out);
        ASSERT_TRUE((*runner)->compute(g, {}));
        const auto got = *read_f32(*out);  // [D, H, Nq]
        // The reference uses the unrounded keys and values, while the F16 round works on copies
        // with 11 significant bits, hence the wider tolerance.
        const double tol = kvt == GGML_TYPE_F16 ? 5e-3 : 1e-4;
        for (int64_t h = 0; h < H; ++h)
            for (int64_t n = 0; n < Nq; ++n) {
                // Holds the scores of one query first and then, after the exponential, its
                // unnormalised weights.
                std::vector<double> p(Nk);
                double top = -INFINITY, sum = 0;
                for (int64_t j = 0; j < Nk; ++j) {
                    double s = 0;
                    // The query index includes the head h, but the key index does not, as both
                    // heads read the same keys.
                    for (int64_t d = 0; d < D; ++d) s += double(qv[d + D * (n + Nq * h)]) * kv[d + D * j];
                    // A masked key gets a score of -INFINITY, whose exponential is exactly 0, so
                    // it adds nothing to the sum or the output.
                    p[j] = scale * s + maskv[n * Nk + j];
                    // The largest score is subtracted before the exponential. That leaves the
                    // softmax unchanged, keeps each weight at 1 or below, and makes the sum at
                    // least 1.
                    top = std::max(top, p[j]);
                }
                // Replaces each score with its weight and adds that weight to the sum in one
                // expression; the division by the sum comes where the weights are used.
                for (auto& x : p) sum += x = std::exp(x - top);
                for (int64_t d = 0; d < D; ++d) {
                    double o = 0;
                    for (int64_t j = 0; j < Nk; ++j) o += p[j] / sum * vv[d + D * j];
                    // The output has heads inside queries, the reverse of the query tensor. For
                    // head 1 of query 0 the result starts at 8 * 1 = 8, while its query values
                    // start at 8 * 3 = 24.
                    ASSERT_NEAR(got[d + D * (h + H * n)], o, tol) << type_text(kvt) << " h" << h << " n" << n << " d" << d;
                }
            }
    }
    // Keys of another head width are refused.
    Graph g;
    ggml_tensor* q = *g.input_f32(std::vector<int64_t>{D, Nq, H}, qv);
    // Halving the width and doubling the key count keeps the 40 values of kv, so the input itself
    // is accepted and the refusal comes from the attention op: width 4 against 8.
    ggml_tensor* k = *g.input_f32(std::vector<int64_t>{D / 2, Nk * 2, 1}, kv);
    auto bad = g.flash_attn_ext(q, k, k, nullptr, scale);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), fmt::format(msg::kOpFailed, "flash_attn_ext", fmt::format(msg::kMulMatInner, "[10, 4]", "[2, 3, 8]")));
}

// Layer norm with its scale and shift against the norm written out in
// double: rows that fill whole vectors and rows with a short tail, offset
// values (the mean far from zero), in the one-op form for contiguous rows
// and in ggml's three ops for rows read through a view of wider ones, over
// several threads.
TEST(CheckedOps, LayerNormMatchesWrittenOutNorm) {
    using vx::tensor::testing::ramp_values;
    auto runner = Runner::create({.n_threads = 3});
    ASSERT_TRUE(runner);
    // 256 is 32 whole vectors of eight floats; 13 is one vector and a tail of 5.
    for (int64_t C : {256, 13})
        for (int64_t pad : {0, 3}) {
            SCOPED_TRACE(::testing::Message() << C << " values a row, " << pad << " more in memory");
            constexpr int64_t N = 7;
            // Floats from the start of one row to the next in memory, of which only the first C
            // belong to the norm.
            const int64_t W = C + pad;
            auto xv = ramp_values(size_t(W * N), 51);
            // Centres the values on 40 with a spread of about 3 to each side, so an inaccurate
            // mean would show clearly in the differences taken from it.
            for (float& v : xv) v = 40.0f + 3.0f * v;
            const auto wv = ramp_values(size_t(C), 52), bv = ramp_values(size_t(C), 53);
            Graph g;
            ggml_tensor* x = *g.input_f32(std::vector<int64_t>{W, N}, xv);
            // The view keeps the wide row step, so the last 3 floats of each row are skipped and
            // the rows are no longer contiguous.
            if (pad > 0) x = *g.view(x, {C, N}, {x->nb[1]}, 0);
            ggml_tensor* w = *g.input_f32(std::vector<int64_t>{C}, wv);
            ggml_tensor* b = *g.input_f32(std::vector<int64_t>{C}, bv);
            auto y = g.layer_norm(x, w, b, 1e-5f);
            ASSERT_TRUE(y) << y.error();
            // Contiguous rows must give the single custom op. For the view, the node returned is
            // the last of ggml's three ops, the add of the shift.
            if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
                EXPECT_EQ((*y)->op, pad == 0 ? GGML_OP_MAP_CUSTOM3 : GGML_OP_ADD);
            }
            g.output(*y);
            ASSERT_TRUE((*runner)->compute(g, {}));
            const auto got = *read_f32(*y);
            ASSERT_EQ(got.size(), size_t(C * N));
            for (int64_t n = 0; n < N; ++n) {
                double mean = 0, var = 0;
                for (int64_t c = 0; c < C; ++c) mean += xv[size_t(n * W + c)];
                mean /= double(C);
                for (int64_t c = 0; c < C; ++c) var += std::pow(xv[size_t(n * W + c)] - mean, 2);
                // The variance divides by C, not C - 1, and the epsilon is added to it before the
                // root is taken.
                const double scale = 1.0 / std::sqrt(var / double(C) + 1e-5);
                for (int64_t c = 0; c < C; ++c) {
                    const double want = (xv[size_t(n * W + c)] - mean) * scale * wv[size_t(c)] + bv[size_t(c)];
                    // The output is packed, so its rows step by C, while the input rows above step
                    // by W.
                    ASSERT_NEAR(got[size_t(n * C + c)], want, 2e-5) << "row " << n << " at " << c;
                }
            }
        }
}

// A copy of the two inner axes swapped is the tiled transpose, over tiles cut
// short at both edges and over several matrices; other permutations and a
// view of part of a tensor stay ggml's copy. Every copy holds the values at
// their places.
TEST(CheckedOps, ContiguousCopyOfASwapIsTheTranspose) {
    using vx::tensor::testing::ramp_values;
    struct Case {
        std::vector<int64_t> ne;
        // Where axes 0, 1 and 2 of the source go in the result, as ggml_permute takes them. They
        // must be a permutation of 0 to 2, or the extents computed below would be left partly
        // unset.
        int ax0, ax1, ax2;
        bool part;   // a view of all but the last value of each row first
        // Whether the copy is expected to become the custom transpose op.
        bool tiled;
    };
    const Case cases[] = {
        {{33, 70}, 1, 0, 2, false, true},       // short tiles at both edges
        {{5, 3, 2, 2}, 1, 0, 2, false, true},   // four matrices
        {{64, 32, 3}, 1, 0, 2, false, true},    // whole tiles only
        {{4, 3, 2}, 0, 2, 1, false, false},     // axes 1 and 2 swapped
        {{9, 6}, 1, 0, 2, true, false},         // rows read through a view
    };
    auto runner = Runner::create({.n_threads = 3});
    ASSERT_TRUE(runner);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ne[0] << " x " << c.ne[1] << " axes " << c.ax0 << c.ax1 << c.ax2);
        std::vector<int64_t> ne = c.ne;
        // Missing sizes become 1, so the index arithmetic below can treat each case as
        // four-dimensional; the graph input still gets the sizes as the case lists them.
        ne.resize(4, 1);
        const size_t n = size_t(ne[0] * ne[1] * ne[2] * ne[3]);
        const auto xv = ramp_values(n, 9);
        Graph g;
        ggml_tensor* x = *g.input_f32(c.ne, xv);
        // The view passes only two sizes, so a case with part set has to be a single matrix. For
        // {9, 6} it reads 8 of the 9 values of each row and keeps the full row step.
        ggml_tensor* v = c.part ? *g.view(x, {ne[0] - 1, ne[1]}, {x->nb[1]}, 0) : x;
        // The permute alone only changes how the data is read; cont is what writes the values out
        // in the new order.
        auto y = g.cont(*g.permute(v, c.ax0, c.ax1, c.ax2, 3));
        ASSERT_TRUE(y) << y.error();
        // Checked in both directions: the swaps of whole tensors must take the tiled path, and the
        // other cases must not.
        EXPECT_EQ((*y)->op == GGML_OP_CUSTOM, c.tiled);
        g.output(*y);
        ASSERT_TRUE((*runner)->compute(g, {}));
        const auto got = *read_f32(*y);
        // value (i0, i1, i2, i3) of v lands at position ax_d on axis d
        const int64_t vne[4] = {c.part ? ne[0] - 1 : ne[0], ne[1], ne[2], ne[3]};
        int64_t one[4];
        // Extents of the result by axis: {33, 70} with its axes swapped gives 70, 33, 1, 1.
        one[c.ax0] = vne[0], one[c.ax1] = vne[1], one[c.ax2] = vne[2], one[3] = vne[3];
        ASSERT_EQ(got.size(), size_t(vne[0] * vne[1] * vne[2] * vne[3]));
        for (int64_t i3 = 0; i3 < vne[3]; ++i3)
            for (int64_t i2 = 0; i2 < vne[2]; ++i2)
                for (int64_t i1 = 0; i1 < vne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < vne[0]; ++i0) {
                        int64_t at[4];
                        at[c.ax0] = i0, at[c.ax1] = i1, at[c.ax2] = i2, at[3] = i3;
                        // For {33, 70} swapped, the value at i0 = 2, i1 = 5 lands at 2 * 70 + 5 =
                        // 145 and comes from 5 * 33 + 2 = 167.
                        const size_t out = size_t(((at[3] * one[2] + at[2]) * one[1] + at[1]) * one[0] + at[0]);
                        // Uses the sizes of the full tensor, not of the view: in the {9, 6} case
                        // the second row starts at 9, past the value the view leaves out.
                        const size_t in = size_t(((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0);
                        // Exact equality, because a copy moves values without any arithmetic on
                        // them.
                        ASSERT_EQ(got[out], xv[in]) << i0 << " " << i1 << " " << i2 << " " << i3;
                    }
    }
}
