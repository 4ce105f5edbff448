// The graph's attention on the kernel of lane_attention.h against attention
// written out in double: queries over several blocks with a short last one,
// keys that end inside a softmax step and inside a four-key pass, fewer keys
// than one pass, grouped heads, batch rows, heads read through strided views
// of a joined projection (as the speech flow's blocks read them), a head
// width that is not a multiple of eight, and a graph computed again with new
// values on the same node; through the graph's choice and each form of the
// kernel the CPU runs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vx/tensor/graph.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/testing/fixtures.h"

#include "lane_attention.h"

using namespace vx::tensor;
using vx::tensor::testing::ramp_values;

namespace {

struct Case {
    const char* name;
    int64_t D, Nq, Nk, H, Hkv, B;
    bool joined;  // q, k, v as views of [D·H, N, B] projections, else [D, N, H, B] tensors
    float scale;
};

// Value d of row n of head h in batch row b, as the case lays it out.
size_t at(const Case& c, int64_t heads, int64_t rows, int64_t d, int64_t n, int64_t h, int64_t b) {
    return size_t(c.joined ? d + c.D * (h + heads * (n + rows * b)) : d + c.D * (n + rows * (h + heads * b)));
}

}  // namespace

TEST(LaneAttention, MatchesWrittenOutAttention) {
    const Case cases[] = {
        {"flow blocks", 64, 70, 70, 8, 8, 2, true, 0.125f},
        {"grouped heads, three keys", 16, 8, 3, 4, 2, 1, false, 0.25f},
        {"width 12, wide scores", 12, 25, 33, 1, 1, 1, false, 2.0f},
    };
    for (const Case& c : cases) {
        const size_t nq = size_t(c.D * c.Nq * c.H * c.B), nk = size_t(c.D * c.Nk * c.Hkv * c.B);
        // the graph's choice, then each form the CPU runs
        for (int form : {-1, int(LaneAttentionSet::avx2), int(LaneAttentionSet::avx512)})
        for (int threads : {1, 3}) {
            if (form >= 0 && !lane_attention_set_runs(LaneAttentionSet(form))) continue;
            auto runner = Runner::create({.n_threads = threads});
            ASSERT_TRUE(runner);
            Graph g;
            auto input = [&](int64_t n, int64_t heads, size_t count) {
                const std::vector<float> zeros(count);
                if (c.joined) {
                    ggml_tensor* t = *g.input_f32(std::vector<int64_t>{c.D * heads, n, c.B}, zeros);
                    ggml_tensor* r = *g.reshape(t, {c.D, heads, n, c.B});
                    return std::pair{t, *g.permute(r, 0, 2, 1, 3)};
                }
                ggml_tensor* t = *g.input_f32(std::vector<int64_t>{c.D, n, heads, c.B}, zeros);
                return std::pair{t, t};
            };
            auto [qi, q] = input(c.Nq, c.H, nq);
            auto [ki, k] = input(c.Nk, c.Hkv, nk);
            auto [vi, v] = input(c.Nk, c.Hkv, nk);
            if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
                ASSERT_TRUE(lane_attention_fits(q, k, v, nullptr)) << c.name;
            }
            auto out = form < 0 ? g.flash_attn_ext(q, k, v, nullptr, c.scale)
                                : Result<ggml_tensor*>(lane_attention(g.ctx(), q, k, v, c.scale, LaneAttentionSet(form)));
            ASSERT_TRUE(out) << c.name << ": " << out.error();
            g.output(*out);
            for (uint32_t seed : {41u, 42u}) {
                const auto qv = ramp_values(nq, seed), kv = ramp_values(nk, seed + 10), vv = ramp_values(nk, seed + 20);
                ASSERT_TRUE(g.set_input_f32(qi, qv) && g.set_input_f32(ki, kv) && g.set_input_f32(vi, vv));
                ASSERT_TRUE((*runner)->compute(g, {}));
                const auto got = *read_f32(*out);  // [D, H, Nq, B]
                ASSERT_EQ(got.size(), nq);
                for (int64_t b = 0; b < c.B; ++b)
                    for (int64_t h = 0; h < c.H; ++h)
                        for (int64_t n = 0; n < c.Nq; ++n) {
                            const int64_t hk = h / (c.H / c.Hkv);
                            std::vector<double> p(size_t(c.Nk));
                            double top = -INFINITY, sum = 0;
                            for (int64_t j = 0; j < c.Nk; ++j) {
                                double s = 0;
                                for (int64_t d = 0; d < c.D; ++d)
                                    s += double(qv[at(c, c.H, c.Nq, d, n, h, b)]) * kv[at(c, c.Hkv, c.Nk, d, j, hk, b)];
                                p[size_t(j)] = c.scale * s;
                                top = std::max(top, p[size_t(j)]);
                            }
                            for (auto& x : p) sum += x = std::exp(x - top);
                            for (int64_t d = 0; d < c.D; ++d) {
                                double o = 0;
                                for (int64_t j = 0; j < c.Nk; ++j)
                                    o += p[size_t(j)] / sum * vv[at(c, c.Hkv, c.Nk, d, j, hk, b)];
                                ASSERT_NEAR(got[size_t(d + c.D * (h + c.H * (n + c.Nq * b)))], o, 2e-5)
                                    << c.name << ", form " << form << ", " << threads << " threads, seed " << seed << ": b" << b << " h"
                                    << h << " n" << n << " d" << d;
                            }
                        }
            }
        }
    }
}
