// The Qwen2 decoder on its fixture (24 layers, 6 query heads in groups of 3
// over 2 key/value heads, layer 0's MLP in F16) against a torch forward that shares no code with
// it; incremental steps against full forwards (past the window a step's
// graph covers, and after other graphs on the runner); the refusals that keep the
// cache intact; the lookup failures; the softmax at its edges.
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/qwen2.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "vx/tensor/cpu.h"
#include "vx/tensor/testing/fixtures.h"

namespace cv = vx::plugins::cosyvoice;
namespace vt = vx::tensor;

namespace {

const std::filesystem::path kDir = VX_QWEN2_FIXTURES;

cv::Qwen2Config tiny(uint64_t max_positions = 32768) {
    return {.hidden_size = 384, .intermediate_size = 128, .num_hidden_layers = 24, .num_attention_heads = 6,
            .num_key_value_heads = 2, .max_position_embeddings = max_positions};
}

std::vector<float> npy(const std::string& name) {
    auto a = vt::testing::read_npy(kDir / name);
    EXPECT_TRUE(a) << a.error();
    return a ? a->values : std::vector<float>{};
}

// Rows [first, first + n) of a [rows, 384] array as a [1, n, 384] input.
cv::HostTensor rows(const std::vector<float>& all, size_t first, size_t n) {
    return {{1, int64_t(n), 384}, {all.begin() + first * 384, all.begin() + (first + n) * 384}};
}

void expect_rows(const cv::HostTensor& got, const std::vector<float>& ref, size_t first, double tol = 1e-4) {
    const size_t n = got.values.size() / 384;
    double worst = 0;
    for (size_t i = 0; i < got.values.size(); ++i)
        worst = std::max(worst, double(std::abs(got.values[i] - ref[first * 384 + i])));
    EXPECT_LT(worst, tol) << "rows " << first << ".." << first + n;
}

std::vector<float> cache_bytes(const cv::KvCache& c, size_t layers) {
    std::vector<float> all;
    for (size_t l = 0; l < layers; ++l)
        for (ggml_tensor* t : {c.keys(l), c.values(l)}) {
            std::vector<float> v(ggml_nelements(t));
            ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
            all.insert(all.end(), v.begin(), v.end());
        }
    return all;
}

class Qwen2 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto m = cv::load_qwen2(kDir / "llm.safetensors", tiny());
        ASSERT_TRUE(m) << m.error();
        model_ = new cv::Qwen2Model(std::move(*m));
        auto r = vt::Runner::create({.n_threads = 2});
        ASSERT_TRUE(r) << r.error();
        runner_ = r->release();
    }
    static void TearDownTestSuite() {
        delete model_;
        delete runner_;
    }
    static inline cv::Qwen2Model* model_ = nullptr;
    static inline vt::Runner* runner_ = nullptr;
    const std::vector<float> in_ = npy("qwen2_rows.npy");
    const std::vector<float> ref_ = npy("qwen2_out.npy");
};

TEST_F(Qwen2, FullForwardMatchesTorch) {
    std::optional<cv::KvCache> slot;
    auto out = cv::qwen2_forward(*model_, *runner_, rows(in_, 0, 5), slot, 16);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->shape, (vt::Shape{1, 5, 384}));
    expect_rows(*out, ref_, 0);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->length, 5u);
    EXPECT_EQ(slot->capacity(), 16u);
}

// A first call of L rows, then one position per call; a later call runs only
// its last row, at position L, over L + 1 cached positions. Each row depends
// only on the rows up to it, so every step matches the full forward's row.
TEST_F(Qwen2, IncrementalStepsMatchTheFullForward) {
    for (size_t first : {1u, 3u}) {
        std::optional<cv::KvCache> slot;
        auto out = cv::qwen2_forward(*model_, *runner_, rows(in_, 0, first), slot, 5);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->shape, (vt::Shape{1, int64_t(first), 384}));
        expect_rows(*out, ref_, 0);
        for (size_t p = first; p < 5; ++p) {
            // Four rows whose last is row p: only that one runs.
            cv::HostTensor four = rows(in_, p - std::min<size_t>(p, 3), std::min<size_t>(p, 3) + 1);
            auto step = cv::qwen2_forward(*model_, *runner_, four, slot, 999);
            ASSERT_TRUE(step) << step.error();
            EXPECT_EQ(step->shape, (vt::Shape{1, 1, 384}));
            expect_rows(*step, ref_, p);
            EXPECT_EQ(slot->length, p + 1);
        }
        EXPECT_EQ(slot->capacity(), 5u) << "capacity is read only when the cache is made";
    }
}

// Forty positions, one step at a time after the first, against one full
// forward over the same rows: the steps reuse their graph, build it again as
// the cache fills past its window, and again after another graph has taken
// the runner's buffers in between.
TEST_F(Qwen2, StepsPastTheirWindowAndAfterOtherGraphsMatchTheFullForward) {
    constexpr size_t kRows = 40;
    std::vector<float> all;
    for (size_t r = 0; r < kRows; ++r) all.insert(all.end(), in_.begin() + (r % 5) * 384, in_.begin() + (r % 5 + 1) * 384);
    std::optional<cv::KvCache> whole;
    auto full = cv::qwen2_forward(*model_, *runner_, rows(all, 0, kRows), whole, kRows);
    ASSERT_TRUE(full) << full.error();
    std::optional<cv::KvCache> slot;
    ASSERT_TRUE(cv::qwen2_forward(*model_, *runner_, rows(all, 0, 1), slot, kRows));
    for (size_t p = 1; p < kRows; ++p) {
        if (p == 20) {
            vt::Graph other;
            const int64_t ne[1] = {1 << 16};
            auto x = other.input_f32(ne, std::vector<float>(1 << 16, 1.0f));
            ASSERT_TRUE(x);
            other.output(*other.scale(*x, 2.0f));
            ASSERT_TRUE(runner_->compute(other, {}));
        }
        auto step = cv::qwen2_forward(*model_, *runner_, rows(all, p, 1), slot, 0);
        ASSERT_TRUE(step) << "position " << p << ": " << step.error();
        expect_rows(*step, full->values, p);
    }
}

// A head given to the step runs in its graph over the last row only: the
// prefill's last row and then each decode step's row, against the head over
// the torch rows computed here in double.
TEST_F(Qwen2, TheHeadRunsOverTheLastRowInTheStep) {
    constexpr int64_t kOut = 9;
    const std::vector<float> w = vt::testing::ramp_values(size_t(kOut * 384), 7), b = vt::testing::ramp_values(kOut, 8);
    ggml_context* ctx = ggml_init({2 * ggml_tensor_overhead(), nullptr, true});
    cv::Qwen2Head head{ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 384, kOut), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kOut)};
    auto buft = vt::cpu_buffer_type();
    ASSERT_TRUE(buft) << buft.error();
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, *buft);
    ASSERT_TRUE(buffer);
    ggml_backend_tensor_set(head.weight, w.data(), 0, w.size() * sizeof(float));
    ggml_backend_tensor_set(head.bias, b.data(), 0, b.size() * sizeof(float));
    auto expect_logits = [&](const cv::HostTensor& got, size_t row) {
        ASSERT_EQ(got.shape, (vt::Shape{1, 1, kOut}));
        for (int64_t o = 0; o < kOut; ++o) {
            double want = b[size_t(o)];
            for (size_t i = 0; i < 384; ++i) want += double(w[size_t(o) * 384 + i]) * double(ref_[row * 384 + i]);
            EXPECT_NEAR(got.values[size_t(o)], want, 1e-3 * (1 + std::abs(want))) << "row " << row << ", output " << o;
        }
    };
    std::optional<cv::KvCache> slot;
    auto first = cv::qwen2_forward(*model_, *runner_, rows(in_, 0, 3), slot, 5, {}, &head);
    ASSERT_TRUE(first) << first.error();
    expect_logits(*first, 2);
    for (size_t p = 3; p < 5; ++p) {
        auto step = cv::qwen2_forward(*model_, *runner_, rows(in_, p, 1), slot, 0, {}, &head);
        ASSERT_TRUE(step) << step.error();
        expect_logits(*step, p);
    }
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

// Calls that would pass the capacity or the last position are refused before
// anything runs: the cache keeps its length and every value.
TEST_F(Qwen2, CapacityAndPositionLimitsRefuseWithoutWriting) {
    struct Case {
        uint64_t capacity, max_positions;
        std::string error;
    };
    const Case cases[] = {
        {3, 32768, fmt::format(cv::msg::kQwen2Capacity, 3, 3, 1)},
        {10, 3, fmt::format(cv::msg::kQwen2Position, 3, 2)},
    };
    for (const auto& c : cases) {
        cv::Qwen2Model m = *model_;
        m.config.max_position_embeddings = c.max_positions;
        std::optional<cv::KvCache> slot;
        ASSERT_TRUE(cv::qwen2_forward(m, *runner_, rows(in_, 0, 2), slot, c.capacity));
        ASSERT_TRUE(cv::qwen2_forward(m, *runner_, rows(in_, 2, 1), slot, 0)) << "the last place is taken";
        const auto before = cache_bytes(*slot, 24);
        auto refused = cv::qwen2_forward(m, *runner_, rows(in_, 3, 1), slot, 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(slot->length, 3u);
        EXPECT_EQ(cache_bytes(*slot, 24), before);
    }
    // A first call larger than its capacity never makes a cache.
    std::optional<cv::KvCache> slot;
    EXPECT_EQ(cv::qwen2_forward(*model_, *runner_, rows(in_, 0, 4), slot, 3).error(),
              fmt::format(cv::msg::kQwen2Capacity, 3, 0, 4));
    EXPECT_FALSE(slot);
}

TEST_F(Qwen2, MalformedInputsFailBeforeTheCacheIsMade) {
    struct Case {
        cv::HostTensor input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{5, 384}, in_}, fmt::format(cv::msg::kQwen2Rank, 2)},
        {{{1, 5, 383}, {in_.begin(), in_.begin() + 5 * 383}}, fmt::format(cv::msg::kQwen2Shape, "[1, 5, 383]", 384, 5 * 383)},
        {{{2, 1, 384}, {in_.begin(), in_.begin() + 2 * 384}}, fmt::format(cv::msg::kQwen2Shape, "[2, 1, 384]", 384, 2 * 384)},
        {{{1, 2, 384}, {in_.begin(), in_.begin() + 384}}, fmt::format(cv::msg::kQwen2Shape, "[1, 2, 384]", 384, 384)},
        {{{1, 0, 384}, {}}, std::string(cv::msg::kQwen2NoRows)},
    };
    for (const auto& c : cases) {
        std::optional<cv::KvCache> slot;
        auto out = cv::qwen2_forward(*model_, *runner_, c.input, slot, 8);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.error);
        EXPECT_FALSE(slot);
    }
    // With a cache, an empty input has no last row to take.
    std::optional<cv::KvCache> slot;
    ASSERT_TRUE(cv::qwen2_forward(*model_, *runner_, rows(in_, 0, 1), slot, 8));
    EXPECT_EQ(cv::qwen2_forward(*model_, *runner_, {{1, 0, 384}, {}}, slot, 8).error(), cv::msg::kQwen2NoRows);
    EXPECT_EQ(slot->length, 1u);
}

TEST(Qwen2Build, LookupFailuresNameTheTensor) {
    struct Case {
        std::string file;
        cv::Qwen2Config config;
        std::string error;
    };
    const Case cases[] = {
        {"qwen2_wide_k.safetensors", {},
         "shape mismatch for model.layers.0.self_attn.k_proj.weight, expected: [128, 896], got: [896, 896]"},
        // Every layer reads; the final norm is missing.
        {"qwen2_no_norm.safetensors",
         {.hidden_size = 64, .intermediate_size = 32, .num_hidden_layers = 2, .num_attention_heads = 1,
          .num_key_value_heads = 1},
         "cannot find tensor model.norm.weight"},
        {"qwen2_no_norm.safetensors",
         {.hidden_size = 64, .intermediate_size = 32, .num_hidden_layers = 3, .num_attention_heads = 1,
          .num_key_value_heads = 1},
         "cannot find tensor model.layers.2.self_attn.q_proj.weight"},
    };
    for (const auto& c : cases) {
        auto m = cv::load_qwen2(kDir / c.file, c.config);
        ASSERT_FALSE(m) << c.file;
        EXPECT_EQ(m.error(), c.error);
    }
}

TEST(Qwen2Ops, SoftmaxAndRmsNormAtTheirEdges) {
    vt::Graph g;
    const int64_t ne[2] = {2, 2};
    const std::vector<float> x{0, 0, 1000, 0};
    auto in = g.input_f32(ne, x);
    ASSERT_TRUE(in);
    auto s = cv::softmax_last_axis(g, *in);
    ASSERT_TRUE(s) << s.error();
    const int64_t ne_z[1] = {8};
    auto zeros = g.input_f32(ne_z, std::vector<float>(8, 0.0f));
    auto r = g.rms_norm(*zeros, 1e-6f);
    g.output(*s);
    g.output(*r);
    auto runner = vt::Runner::create();
    ASSERT_TRUE((*runner)->compute(g, {}));
    EXPECT_EQ(*vt::read_f32(*s), (std::vector<float>{0.5f, 0.5f, 1.0f, 0.0f}));
    EXPECT_EQ(*vt::read_f32(*r), std::vector<float>(8, 0.0f));
}

}  // namespace
