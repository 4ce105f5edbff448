// The Q8_0, BF16 and F32 products against ggml's own on the same weights: raw
// Q8_0 blocks over the whole int8 range (-128 included), rows that do not
// fill a group, one row, one block, BF16 and F32 rows longer than the
// kernel's slice of the depth, column counts around the kernel's steps, split
// products, a batch of column sets taken as one product, and a graph
// computed again with new activations. The kernel is also run directly where
// the graph's product leaves it to ggml (BF16 on CPUs with native BF16 dot
// products), so it stays checked there, and in every Q8_0 instruction set
// and F32 form the CPU runs besides the one the graph picks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vx/tensor/graph.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/testing/fixtures.h"

#include "lane_product.h"

using namespace vx::tensor;
using vx::tensor::testing::ramp_values;

namespace {

// A [K, M] matrix: Q8_0 of raw blocks (every byte value, scales of 1e-3 to
// 2e-2), or BF16 or F32 values in [-1, 1).
struct Weights {
    ggml_context* ctx;
    ggml_tensor* t;
    Weights(ggml_type type, int64_t K, int64_t M, uint32_t seed) {
        ctx = ggml_init({size_t(M) * ggml_row_size(type, K) + ggml_tensor_overhead() + 64, nullptr, false});
        t = ggml_new_tensor_2d(ctx, type, K, M);
        const auto v = ramp_values(ggml_nbytes(t), seed);
        if (type == GGML_TYPE_F32) {
            std::memcpy(t->data, v.data(), ggml_nbytes(t));
            return;
        }
        if (type == GGML_TYPE_BF16) {
            ggml_fp32_to_bf16_row(v.data(), static_cast<ggml_bf16_t*>(t->data), K * M);
            return;
        }
        auto* bytes = static_cast<uint8_t*>(t->data);
        for (size_t i = 0; i < ggml_nbytes(t); i += 34) {
            const ggml_fp16_t d = ggml_fp32_to_fp16(0.001f + 0.019f * std::fabs(v[i]));
            std::memcpy(bytes + i, &d, 2);
            for (size_t j = 2; j < 34; ++j) bytes[i + j] = uint8_t(int8_t(std::floor(v[i + j] * 128.0f)));
        }
    }
    ~Weights() { ggml_free(ctx); }
};

}  // namespace

TEST(LaneProduct, MatchesGgmlsProduct) {
    struct Case {
        ggml_type type;
        int64_t K, M, N;
        int threads;
        int blocks;  // column blocks the graph splits the product into
    };
    const Case cases[] = {
        {GGML_TYPE_Q8_0, 32, 1, 8, 1, 1},     // one block, one row, the fewest columns the kernel takes
        {GGML_TYPE_Q8_0, 64, 13, 9, 3, 1},    // a short last group; passes of five columns and four
        {GGML_TYPE_Q8_0, 96, 8, 11, 2, 1},    // one whole group; a last pass of one column
        {GGML_TYPE_Q8_0, 256, 37, 23, 4, 1},  // more groups than threads
        {GGML_TYPE_Q8_0, 128, 24, 40, 2, 3},  // split into column blocks of 14, 14 and 12, written in place
        {GGML_TYPE_Q8_0, 64, 16, 7, 2, 1},    // below the kernel's columns: ggml's product
        {GGML_TYPE_BF16, 8, 1, 8, 1, 1},      // one step of the depth, one row
        {GGML_TYPE_BF16, 2056, 21, 13, 3, 1}, // three slices, the last of 8; a group and a short one
        {GGML_TYPE_BF16, 64, 40, 30, 2, 2},   // split, groups of 16 and a short one
        {GGML_TYPE_F32, 8, 1, 8, 1, 1},       // one step of the depth, one row; passes of six columns and two (512 bits: one of eight)
        {GGML_TYPE_F32, 2056, 21, 17, 3, 1},  // three slices, the last of 8; a last pass of five columns
        {GGML_TYPE_F32, 256, 37, 9, 4, 1},    // more groups than threads; a last pass of three columns
        {GGML_TYPE_F32, 256, 21, 29, 2, 1},   // a last pass of five; on 512 bits one pair of groups, the upper short, 12 + 12 + 5 columns
        {GGML_TYPE_F32, 64, 33, 24, 2, 1},    // whole passes only (512 bits: two of twelve); a last pair of groups of one row
        {GGML_TYPE_F32, 64, 40, 31, 2, 2},    // split into column blocks of 16 and 15, written in place
        {GGML_TYPE_F32, 64, 16, 7, 2, 1},     // below the kernel's columns: ggml's product
    };
    const bool avx2 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    const bool native_bf16 = __builtin_cpu_supports("avx512bf16");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << type_text(c.type) << " K " << c.K << " M " << c.M << " N " << c.N);
        const Weights w(c.type, c.K, c.M, uint32_t(c.K + c.M));
        GraphParams gp;
        gp.n_threads = c.threads;
        // a node limit of the product's FLOP over blocks - 0.5: `blocks` column blocks
        if (c.blocks > 1) gp.flops_per_thread = 2.0 * c.K * c.M * c.N / (c.blocks - 0.5) / gp.node_seconds / c.threads;
        Graph g(gp);
        const std::vector<int64_t> ne{c.K, c.N};
        ggml_tensor* x = *g.input_f32(ne, ramp_values(size_t(c.K * c.N), 1));
        auto y = g.mul_mat(w.t, x);
        ASSERT_TRUE(y) << y.error();
        ggml_tensor* ref = ggml_mul_mat(g.ctx(), w.t, x);
        g.output(*y);
        g.output(ref);
        const bool picked = avx2 && c.N >= kLaneMinColumns && !(c.type == GGML_TYPE_BF16 && native_bf16);
        if (c.blocks > 1) {
            EXPECT_EQ((*y)->op, GGML_OP_VIEW);
        } else if (avx2) {
            EXPECT_EQ((*y)->op, picked ? GGML_OP_CUSTOM : GGML_OP_MUL_MAT);
        }
        // the kernel run directly, with what it was run in
        std::vector<std::pair<ggml_tensor*, std::string>> direct;
        if (avx2 && c.N >= kLaneMinColumns && c.blocks == 1) {
            if (!picked) direct.emplace_back(lane_product(g.ctx(), w.t, x), type_text(c.type) + " kernel");
            if (c.type == GGML_TYPE_Q8_0)
                for (auto [set, name] : {std::pair{LaneQ8Set::avx2, "AVX2"}, {LaneQ8Set::avx_vnni, "AVX-VNNI"},
                                         {LaneQ8Set::avx512_vnni, "AVX512-VNNI"}})
                    if (set != lane_q8_best_set() && lane_q8_set_runs(set))
                        direct.emplace_back(lane_product(g.ctx(), w.t, x, nullptr, set), name);
            if (c.type == GGML_TYPE_F32)
                for (auto [set, name] : {std::pair{LaneF32Set::avx2, "AVX2"}, {LaneF32Set::avx512, "AVX-512"}})
                    if (set != lane_f32_best_set() && lane_f32_set_runs(set))
                        direct.emplace_back(lane_product(g.ctx(), w.t, x, nullptr, lane_q8_best_set(), set), name);
            for (const auto& d : direct) g.output(d.first);
        }
        auto runner = Runner::create({.n_threads = c.threads});
        ASSERT_TRUE(runner) << runner.error();
        // Twice, with other activations the second time: the graph computes again in full.
        for (uint32_t seed : {1u, 2u}) {
            ASSERT_TRUE(g.set_input_f32(x, ramp_values(size_t(c.K * c.N), seed)));
            ASSERT_TRUE((*runner)->compute(g, {}));
            const auto want = *read_f32(ref);
            std::vector<std::pair<ggml_tensor*, std::string>> outs{{*y, "the graph's product"}};
            outs.insert(outs.end(), direct.begin(), direct.end());
            for (const auto& [out, what] : outs) {
                const auto got = *read_f32(out);
                ASSERT_EQ(got.size(), size_t(c.M * c.N));
                // the same products (of whole Q8_0 blocks); only the order of the float sums differs
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], 2e-6f * std::sqrt(float(c.K)) * (1 + std::fabs(want[i])))
                        << "seed " << seed << " at " << i << " (" << what << ")";
            }
        }
    }
}

// A matrix times a batch of column sets [K, N, 2, 2] laid out one after the
// other is one product over all their columns, in the kernel where it takes
// the matrix's type; a batch read through a permuted view stays ggml's
// batched product. Both equal ggml's own batched product.
TEST(LaneProduct, BatchOfColumnSetsIsOneProduct) {
    constexpr int64_t K = 64, M = 24, N = 5;
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(type_text(type));
        const Weights w(type, K, M, 7);
        Graph g;
        ggml_tensor* x = *g.input_f32(std::vector<int64_t>{K, N, 2, 2}, ramp_values(size_t(K * N * 4), 3));
        auto y = g.mul_mat(w.t, x);
        ASSERT_TRUE(y) << y.error();
        ASSERT_EQ(shape_of(*y), (Shape{2, 2, N, M}));
        if (lane_product_chosen(w.t, ggml_view_2d(g.ctx(), x, K, 4 * N, x->nb[1], 0))) {
            EXPECT_EQ((*y)->src[0]->op, GGML_OP_CUSTOM);
        }
        ggml_tensor* xt = *g.permute(*g.input_f32(std::vector<int64_t>{K, 2, N, 2}, ramp_values(size_t(K * N * 4), 3)),
                                     0, 2, 1, 3);
        auto yt = g.mul_mat(w.t, xt);
        ASSERT_TRUE(yt) << yt.error();
        EXPECT_EQ((*yt)->op, GGML_OP_MUL_MAT);
        ggml_tensor* ref = ggml_mul_mat(g.ctx(), w.t, x);
        ggml_tensor* ref_t = ggml_mul_mat(g.ctx(), w.t, xt);
        for (ggml_tensor* t : {*y, *yt, ref, ref_t}) g.output(t);
        auto runner = Runner::create({.n_threads = 2});
        ASSERT_TRUE(runner) << runner.error();
        ASSERT_TRUE((*runner)->compute(g, {}));
        for (auto [out, want_t] : {std::pair{*y, ref}, {*yt, ref_t}}) {
            const auto got = *read_f32(out), want = *read_f32(want_t);
            ASSERT_EQ(got.size(), size_t(M * N * 4));
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 2e-6f * std::sqrt(float(K)) * (1 + std::fabs(want[i]))) << "at " << i;
        }
    }
}

// A product's tail (a bias per row, GELU's exact form, then a residual) run
// by the kernel as it stores its sums gives the very values of the add and
// unary ops after the product, in every weight type, after the last slice of
// a long depth, in a split product and over a batch of column sets; where the
// kernel takes neither the product (too few columns) nor the tail (another
// activation), the ops run after it.
TEST(LaneProduct, TailEqualsTheOpsAfterTheProduct) {
    struct Case {
        ggml_type type;
        int64_t K, M, N;
        bool bias;
        std::optional<ggml_unary_op> act;
        bool residual;
        int blocks;
        int64_t sets = 1;  // column sets of N laid out one after the other
    };
    constexpr auto gelu = GGML_UNARY_OP_GELU_ERF;
    const Case cases[] = {
        {GGML_TYPE_F32, 256, 37, 29, true, gelu, false, 1},          // a short last group, a last pass of five
        {GGML_TYPE_F32, 2056, 21, 13, true, std::nullopt, true, 1},  // three slices: the tail once, after the last
        {GGML_TYPE_F32, 64, 40, 31, false, gelu, true, 2},           // split into column blocks, written in place
        {GGML_TYPE_F32, 64, 24, 5, true, std::nullopt, true, 1, 2},  // two sets of five columns: one product
        {GGML_TYPE_Q8_0, 64, 13, 9, true, gelu, true, 1},
        {GGML_TYPE_BF16, 64, 40, 30, true, gelu, false, 1},
        {GGML_TYPE_F32, 64, 16, 7, true, gelu, true, 1},                 // below the kernel's columns
        {GGML_TYPE_F32, 64, 16, 16, true, GGML_UNARY_OP_SILU, true, 1},  // an activation the kernel leaves
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << type_text(c.type) << " K " << c.K << " M " << c.M << " N " << c.N);
        const Weights w(c.type, c.K, c.M, uint32_t(c.K + c.M));
        GraphParams gp;
        gp.n_threads = 3;
        if (c.blocks > 1) gp.flops_per_thread = 2.0 * c.K * c.M * c.N / (c.blocks - 0.5) / gp.node_seconds / 3;
        Graph in(gp);
        ggml_tensor* x = *in.input_f32(std::vector<int64_t>{c.K, c.N, c.sets}, ramp_values(size_t(c.K * c.N * c.sets), 1));
        ggml_tensor* bias = c.bias ? *in.input_f32(std::vector<int64_t>{c.M}, ramp_values(size_t(c.M), 5)) : nullptr;
        ggml_tensor* res = c.residual ? *in.input_f32(std::vector<int64_t>{c.M, c.N, c.sets},
                                                      ramp_values(size_t(c.M * c.N * c.sets), 6))
                                      : nullptr;
        auto y = in.mul_mat(w.t, x, bias, c.act, res);
        ASSERT_TRUE(y) << y.error();
        ggml_tensor* want = *in.mul_mat(w.t, x);
        if (bias) want = *in.add(want, bias);
        if (c.act) want = *in.unary(want, *c.act);
        if (res) want = *in.add(want, res);
        const bool kernel =
            lane_product_chosen(w.t, ggml_view_2d(in.ctx(), x, c.K, c.N * c.sets, x->nb[1], 0)) && (!c.act || *c.act == gelu);
        if (c.blocks == 1) {
            const ggml_tensor* node = c.sets > 1 ? (*y)->src[0] : *y;  // under the batch's reshape
            EXPECT_EQ(node->op == GGML_OP_CUSTOM && node->src[3] == bias && (node->src[4] != nullptr) == c.residual, kernel);
        }
        in.output(*y);
        in.output(want);
        auto runner = Runner::create({.n_threads = 3});
        ASSERT_TRUE(runner) << runner.error();
        ASSERT_TRUE((*runner)->compute(in, {}));
        const auto got = *read_f32(*y), expected = *read_f32(want);
        ASSERT_EQ(got.size(), size_t(c.M * c.N * c.sets));
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "at " << i;
    }
}
