// The graph runner: a stop request ends a long graph within 250 ms with
// "cancelled", a graph computes again with new inputs while the runner holds
// it, a product split into column blocks equals the whole product, and
// the per-call generator repeats a seed exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "vx/tensor/generator.h"
#include "vx/tensor/graph.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/tensor_messages.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/testing/wait.h"

using namespace vx::tensor;
using namespace std::chrono_literals;

// A chain of 12,000 small nodes (seconds of work) stopped after 50 ms. The
// best of three attempts counts: on a loaded machine a whole process can be
// descheduled for longer than the bound, which says nothing of the runner.
TEST(Runner, StopEndsALongGraphQuickly) {
    GraphParams gp;
    gp.max_nodes = 16384;
    Graph g(gp);
    const std::vector<int64_t> ne{1 << 20};
    auto t = g.input_f32(ne, std::vector<float>(ne[0], 1.0f));
    for (int i = 0; i < 12000 && t; ++i) t = g.scale(*t, 1.0001f);
    ASSERT_TRUE(t) << t.error();
    g.output(*t);
    auto runner = Runner::create({.n_threads = 1});
    ASSERT_TRUE(runner) << runner.error();

    auto best = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3 && best >= 250ms; ++attempt) {
        std::stop_source stop;
        std::atomic<bool> done{false};
        std::chrono::steady_clock::time_point returned;
        Result<void> result;
        std::thread worker([&] {
            result = (*runner)->compute(g, stop.get_token());
            returned = std::chrono::steady_clock::now();
            done = true;
        });
        std::this_thread::sleep_for(50ms);  // let the graph get going
        const auto requested = std::chrono::steady_clock::now();
        stop.request_stop();
        ASSERT_TRUE(vx::testing::wait_until([&] { return done.load(); }, 30s));
        worker.join();
        ASSERT_FALSE(result) << "the graph ended before the stop";
        EXPECT_EQ(result.error(), msg::kCancelled);
        best = std::min(best, returned - requested);
    }
    EXPECT_LT(best, 250ms);

    // A stop requested before the call fails at once.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ((*runner)->compute(g, stopped.get_token()).error(), msg::kCancelled);
}

TEST(Runner, AnInputNoOutputUsesIsLeftAlone) {
    Graph g(GraphParams{});
    const std::vector<float> xv{1, 2, 3}, unused{4, 5};
    ggml_tensor* x = *g.input_f32(std::vector<int64_t>{3}, xv);
    ASSERT_TRUE(g.input_f32(std::vector<int64_t>{2}, unused));
    auto y = g.scale(x, 2.0f);
    ASSERT_TRUE(y) << y.error();
    g.output(*y);
    auto runner = Runner::create({.n_threads = 1});
    ASSERT_TRUE(runner) << runner.error();
    auto done = (*runner)->compute(g, {});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*read_f32(*y), (std::vector<float>{2, 4, 6}));
}

// A graph computed again runs as placed with its inputs' new values, until
// another graph takes the runner's buffers; then it fails instead of reading
// buffers that are no longer its own. Wrong input values are refused.
TEST(Runner, AGraphComputesAgainWhileTheRunnerHoldsIt) {
    auto runner = Runner::create({.n_threads = 2});
    ASSERT_TRUE(runner) << runner.error();
    Graph g(GraphParams{});
    ggml_tensor* x = *g.input_f32(std::vector<int64_t>{3}, std::vector<float>{1, 2, 3});
    ggml_tensor* y = *g.scale(x, 2.0f);
    g.output(y);
    EXPECT_FALSE((*runner)->holds(g));
    ASSERT_TRUE((*runner)->compute(g, {}));
    EXPECT_TRUE((*runner)->holds(g));
    ASSERT_TRUE(g.set_input_f32(x, std::vector<float>{5, 6, 7}));
    ASSERT_TRUE((*runner)->compute(g, {}));
    EXPECT_EQ(*read_f32(y), (std::vector<float>{10, 12, 14}));

    EXPECT_FALSE(g.set_input_f32(x, std::vector<float>{1, 2}));
    EXPECT_FALSE(g.set_input_i32(x, std::vector<int32_t>{1, 2, 3}));
    EXPECT_FALSE(g.set_input_f32(y, std::vector<float>{1, 2, 3})) << "not an input";

    Graph other(GraphParams{});
    ggml_tensor* z = *other.input_f32(std::vector<int64_t>{4096}, std::vector<float>(4096, 1.0f));
    other.output(*other.scale(z, 3.0f));
    ASSERT_TRUE((*runner)->compute(other, {}));
    EXPECT_FALSE((*runner)->holds(g));
    auto again = (*runner)->compute(g, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), msg::kDisplaced);
}

TEST(Runner, SplitProductsHoldTheirOutputOnlyWhileUsed) {
    // Eight split products one after another, each 1 MiB out: the compute
    // buffer holds a few of them at a time, not one per product for the
    // whole graph (as a plain new tensor for the copies would).
    using vx::tensor::testing::ramp_values;
    constexpr int64_t K = 512, N = 512, steps = 8;
    GraphParams gp;
    gp.flops_per_thread = 2.0 * K * K * N / 4 / 0.1;  // 4 column blocks each
    Graph g(gp);
    ggml_tensor* w = *g.input_f32(std::vector<int64_t>{K, K}, ramp_values(K * K, 3));
    ggml_tensor* x = *g.input_f32(std::vector<int64_t>{K, N}, ramp_values(K * N, 4));
    for (int i = 0; i < steps; ++i) {
        auto y = g.mul_mat(w, x);
        ASSERT_TRUE(y) << y.error();
        ASSERT_EQ((*y)->op, GGML_OP_VIEW);  // split
        x = *g.scale(*y, 1.0f / 64);
    }
    g.output(x);
    auto runner = Runner::create({.n_threads = 2});
    ASSERT_TRUE((*runner)->compute(g, {}));
    const size_t map = size_t(K * N) * sizeof(float);
    EXPECT_LE((*runner)->buffer_bytes(), 6 * map) << (*runner)->buffer_bytes() / map << " outputs";
}

TEST(Runner, SplitProductEqualsWholeProduct) {
    using vx::tensor::testing::ramp_values;
    constexpr int64_t K = 256, M = 96, N = 7;
    const auto wv = ramp_values(K * M, 11), xv = ramp_values(K * N, 12);
    // The product with a node limit of `flops_per_thread` x 0.1 s; whether it was split.
    auto product = [&](double flops_per_thread, ggml_type wtype, bool& split) {
        GraphParams gp;
        gp.flops_per_thread = flops_per_thread;
        Graph g(gp);
        ggml_tensor* w = *g.input_f32(std::vector<int64_t>{K, M}, wv);
        ggml_tensor* x = *g.input_f32(std::vector<int64_t>{K, N}, xv);
        if (wtype != GGML_TYPE_F32) w = *g.cast(w, wtype);
        auto y = g.mul_mat(w, x);
        EXPECT_TRUE(y) << y.error();
        g.output(*y);
        auto runner = Runner::create({.n_threads = 2});
        EXPECT_TRUE((*runner)->compute(g, {}));
        EXPECT_EQ((*y)->ne[0], M);
        EXPECT_EQ((*y)->ne[1], N);
        split = (*y)->op == GGML_OP_VIEW;
        return *read_f32(*y);
    };
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        bool was_split = true;
        const auto whole = product(3e10, type, was_split);
        EXPECT_FALSE(was_split);
        // 2*K*M*N FLOP against a limit of a third of it: 3 column blocks, the last one shorter.
        const auto split = product(2.0 * K * M * N / 3 / 0.1, type, was_split);
        EXPECT_TRUE(was_split);
        ASSERT_EQ(whole.size(), split.size());
        // Equal up to rounding: the tiled kernels may sum in another order per block.
        for (size_t i = 0; i < whole.size(); ++i)
            ASSERT_NEAR(whole[i], split[i], 1e-5f * (1 + std::fabs(whole[i]))) << type_text(type) << " at " << i;
        // And against the product written out here.
        for (int64_t n = 0; n < N; ++n)
            for (int64_t m = 0; m < M; ++m) {
                double ref = 0;
                for (int64_t k = 0; k < K; ++k) ref += double(wv[m * K + k]) * xv[n * K + k];
                ASSERT_NEAR(split[n * M + m], ref, type == GGML_TYPE_F32 ? 1e-3 : 0.05) << m << "," << n;
            }
    }
}

TEST(Generator, SeedRepeatsExactly) {
    Generator a(42), b(42), c(43), d(std::nullopt), e(std::nullopt);
    const auto na = a.normal(1001), nb = b.normal(1001), nc = c.normal(1001);
    EXPECT_EQ(na, nb);
    EXPECT_NE(na, nc);
    EXPECT_NE(d.seed(), e.seed());
    double sum = 0, sq = 0;
    for (float v : a.normal(20000)) sum += v, sq += double(v) * v;
    EXPECT_NEAR(sum / 20000, 0.0, 0.05);
    EXPECT_NEAR(sq / 20000, 1.0, 0.05);
}
