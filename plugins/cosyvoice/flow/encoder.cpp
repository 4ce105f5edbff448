// The flow encoder of vx/plugins/cosyvoice/flow_encoder.h: its loader in the
// file's order and the pass as ggml ops; the position tables are built on
// the host for every pass and enter the graph as inputs.
#include "vx/plugins/cosyvoice/flow_encoder.h"

#include <fmt/format.h>

#include <cmath>

#include "qwen2/graph_try.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"

namespace vx::plugins::cosyvoice {
namespace {

using tensor::Graph;
using tensor::WeightStore;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr float kBlockEps = 1e-12f;
constexpr float kEmbedEps = 1e-5f;
constexpr int kLookahead = 3;  // frames the first convolution sees ahead
constexpr int kStride = 2;     // up-sampling factor

struct Lookup {
    Result<void> status;
    ggml_tensor* get(const WeightStore& store, const Shape& shape, std::string_view name) {
        if (!status) return nullptr;
        auto t = weight_f32(store, shape, name);
        if (!t) status = fail(t.error());
        return t ? *t : nullptr;
    }
    LinearWeights linear(const WeightStore& s, int64_t out, int64_t in) {
        LinearWeights l;
        l.weight = get(s, {out, in}, "weight");
        l.bias = get(s, {out}, "bias");
        return l;
    }
    NormWeights norm(const WeightStore& s, int64_t c) {
        NormWeights n;
        n.weight = get(s, {c}, "weight");
        n.bias = get(s, {c}, "bias");
        return n;
    }
    ConvWeights conv(const WeightStore& s, int64_t c, int64_t k) {
        ConvWeights w;
        w.weight = get(s, {c, c, k}, "weight");
        w.bias = get(s, {c}, "bias");
        return w;
    }
};

EncoderBlockWeights load_block(Lookup& at, const WeightStore& store, const EncoderGeometry& geo) {
    const int64_t W = geo.width;
    const WeightStore attn = store.scope("self_attn"), ff = store.scope("feed_forward");
    EncoderBlockWeights b;
    b.linear_q = at.linear(attn.scope("linear_q"), W, W);
    b.linear_k = at.linear(attn.scope("linear_k"), W, W);
    b.linear_v = at.linear(attn.scope("linear_v"), W, W);
    b.linear_out = at.linear(attn.scope("linear_out"), W, W);
    b.linear_pos_weight = at.get(attn.scope("linear_pos"), {W, W}, "weight");
    b.pos_bias_u = at.get(attn, {geo.heads, geo.head_dim}, "pos_bias_u");
    b.pos_bias_v = at.get(attn, {geo.heads, geo.head_dim}, "pos_bias_v");
    b.w_1 = at.linear(ff.scope("w_1"), geo.ff, W);
    b.w_2 = at.linear(ff.scope("w_2"), W, geo.ff);
    b.norm_mha = at.norm(store.scope("norm_mha"), W);
    b.norm_ff = at.norm(store.scope("norm_ff"), W);
    return b;
}

// [hd, heads, T] heads outermost: [hd, T, heads], contiguous.
Result<ggml_tensor*> heads_outer(Graph& g, ggml_tensor* x, const EncoderGeometry& geo) {
    VX_GTRY(r, g.reshape(x, {geo.head_dim, geo.heads, x->ne[1]}));
    VX_GTRY(p, g.permute(r, 0, 2, 1, 3));
    return g.cont(p);
}

Result<ggml_tensor*> block_forward(Graph& g, const EncoderGeometry& geo, const EncoderBlockWeights& b, ggml_tensor* x,
                                   ggml_tensor* pos) {
    const int64_t T = x->ne[1];
    VX_GTRY(n, layer_norm(g, x, b.norm_mha.weight, b.norm_mha.bias, kBlockEps));
    VX_GTRY(q0, linear(g, b.linear_q.weight, b.linear_q.bias, n));
    VX_GTRY(k0, linear(g, b.linear_k.weight, b.linear_k.bias, n));
    VX_GTRY(v0, linear(g, b.linear_v.weight, b.linear_v.bias, n));
    VX_GTRY(p0, g.mul_mat(b.linear_pos_weight, pos));
    VX_GTRY(q, heads_outer(g, q0, geo));
    VX_GTRY(k, heads_outer(g, k0, geo));
    VX_GTRY(p, heads_outer(g, p0, geo));
    VX_GTRY(v1, g.reshape(v0, {geo.head_dim, geo.heads, T}));
    VX_GTRY(v2, g.permute(v1, 1, 2, 0, 3));
    VX_GTRY(vt, g.cont(v2));  // [T, hd, heads]
    VX_GTRY(u, g.reshape(b.pos_bias_u, {geo.head_dim, 1, geo.heads}));
    VX_GTRY(bv, g.reshape(b.pos_bias_v, {geo.head_dim, 1, geo.heads}));
    VX_GTRY(qu, g.add(q, u));
    VX_GTRY(qv, g.add(q, bv));
    VX_GTRY(ac, g.mul_mat(k, qu));  // [T keys, T queries, heads]
    VX_GTRY(bd, g.mul_mat(p, qv));  // key position j's table row, unshifted
    VX_GTRY(s0, g.add(ac, bd));
    VX_GTRY(s, g.scale(s0, static_cast<float>(1.0 / std::sqrt(double(geo.head_dim)))));
    VX_GTRY(a, softmax_last_axis(g, s));
    VX_GTRY(o0, g.mul_mat(vt, a));  // [hd, T, heads]
    VX_GTRY(o1, g.permute(o0, 0, 2, 1, 3));
    VX_GTRY(o2, g.cont(o1));
    VX_GTRY(o3, g.reshape(o2, {geo.width, T}));
    VX_GTRY(o, linear(g, b.linear_out.weight, b.linear_out.bias, o3));
    VX_GTRY(x1, g.add(x, o));
    VX_GTRY(m, layer_norm(g, x1, b.norm_ff.weight, b.norm_ff.bias, kBlockEps));
    VX_GTRY(f0, linear(g, b.w_1.weight, b.w_1.bias, m));
    VX_GTRY(f1, g.unary(f0, GGML_UNARY_OP_SILU));
    VX_GTRY(f, linear(g, b.w_2.weight, b.w_2.bias, f1));
    return g.add(x1, f);
}

struct Embedded {
    ggml_tensor* h;
    ggml_tensor* pos;
};

Result<Embedded> embed_forward(Graph& g, const EncoderGeometry& geo, const EmbedLayerWeights& e, ggml_tensor* x) {
    const int64_t T = x->ne[1];
    VX_GTRY(h0, linear(g, e.linear.weight, e.linear.bias, x));
    VX_GTRY(h1, layer_norm(g, h0, e.norm.weight, e.norm.bias, kEmbedEps));
    VX_GTRY(h2, g.scale(h1, static_cast<float>(std::sqrt(double(geo.width)))));
    const int64_t ne[2] = {geo.width, T};
    VX_GTRY(pos, g.input_f32(ne, position_table(T, geo.width)));
    VX_GTRY(h, g.add(h2, pos));
    return Embedded{h, pos};
}

Result<ggml_tensor*> blocks_forward(Graph& g, const EncoderGeometry& geo, const std::vector<EncoderBlockWeights>& blocks,
                                    ggml_tensor* h, ggml_tensor* pos) {
    for (const auto& b : blocks) {
        VX_GTRY(next, block_forward(g, geo, b, h, pos));
        h = next;
    }
    return h;
}

}  // namespace

std::vector<float> position_table(int64_t rows, int64_t width) {
    std::vector<float> out(size_t(rows * width));
    for (int64_t p = 0; p < rows; ++p)
        for (int64_t i = 0; 2 * i < width; ++i) {
            const double angle = double(p) / std::pow(10000.0, double(2 * i) / double(width));
            out[size_t(p * width + 2 * i)] = static_cast<float>(std::sin(angle));
            if (2 * i + 1 < width) out[size_t(p * width + 2 * i + 1)] = static_cast<float>(std::cos(angle));
        }
    return out;
}

Result<FlowEncoder> load_flow_encoder(const WeightStore& store, const EncoderGeometry& geo) {
    FlowEncoder e;
    e.geometry = geo;
    e.owner = store.file();
    Lookup at;
    for (int64_t i = 0; i < geo.blocks; ++i) e.encoders.push_back(load_block(at, store.scope(fmt::format("encoders.{}", i)), geo));
    for (int64_t i = 0; i < geo.up_blocks; ++i)
        e.up_encoders.push_back(load_block(at, store.scope(fmt::format("up_encoders.{}", i)), geo));
    const int64_t W = geo.width;
    auto embed = [&](std::string_view prefix) {
        const WeightStore s = store.scope(prefix);
        return EmbedLayerWeights{at.linear(s.scope("out.0"), W, W), at.norm(s.scope("out.1"), W)};
    };
    e.embed = embed("embed");
    const WeightStore look = store.scope("pre_lookahead_layer");
    e.lookahead_conv1 = at.conv(look.scope("conv1"), W, kLookahead + 1);
    e.lookahead_conv2 = at.conv(look.scope("conv2"), W, 3);
    e.up_conv = at.conv(store.scope("up_layer").scope("conv"), W, 2 * kStride + 1);
    e.up_embed = embed("up_embed");
    e.after_norm = at.norm(store.scope("after_norm"), W);
    if (!at.status) return fail(at.status.error());
    return e;
}

Result<ggml_tensor*> flow_encoder_graph(Graph& g, const FlowEncoder& enc, ggml_tensor* x) {
    const EncoderGeometry& geo = enc.geometry;
    const int64_t T = x->ne[1];
    auto first = embed_forward(g, geo, enc.embed, x);
    if (!first) return fail(first.error());

    // Look-ahead pair in channel layout [T, W]: frames t..t+3, then t-2..t.
    VX_GTRY(c0, transposed(g, first->h));
    VX_GTRY(c1, conv1d_padded(g, c0, enc.lookahead_conv1.weight, enc.lookahead_conv1.bias, 0, kLookahead));
    ggml_tensor* c2 = ggml_leaky_relu(g.ctx(), c1, 0.01f, false);
    VX_GTRY(c3, conv1d_padded(g, c2, enc.lookahead_conv2.weight, enc.lookahead_conv2.bias, 2, 0));
    VX_GTRY(c4, transposed(g, c3));
    VX_GTRY(h0, g.add(c4, first->h));
    VX_GTRY(h1, blocks_forward(g, geo, enc.encoders, h0, first->pos));

    // Every frame twice in a row (t at 2t and 2t + 1), then the causal convolution.
    VX_GTRY(u0, transposed(g, h1));                       // [T, W]
    VX_GTRY(u1, g.reshape(u0, {1, T, geo.width}));
    VX_GTRY(u2, g.concat(u1, u1, 0));                     // [2, T, W]
    VX_GTRY(u3, g.reshape(u2, {2 * T, geo.width}));
    VX_GTRY(u4, conv1d_padded(g, u3, enc.up_conv.weight, enc.up_conv.bias, 2 * kStride, 0));
    VX_GTRY(u5, transposed(g, u4));                       // [W, 2T]

    auto second = embed_forward(g, geo, enc.up_embed, u5);
    if (!second) return fail(second.error());
    VX_GTRY(h2, blocks_forward(g, geo, enc.up_encoders, second->h, second->pos));
    return layer_norm(g, h2, enc.after_norm.weight, enc.after_norm.bias, kEmbedEps);
}

Result<HostTensor> flow_encoder_forward(const FlowEncoder& enc, tensor::Runner& runner, const HostTensor& x,
                                        std::stop_token stop) {
    const int64_t W = enc.geometry.width;
    if (x.shape.size() != 3 || x.shape[0] != 1 || x.shape[2] != W || x.shape[1] < 0 ||
        x.values.size() != size_t(x.shape[1] * W))
        return fail(fmt::format(msg::kEncoderInput, tensor::shape_text(x.shape), x.values.size(), W));
    if (x.shape[1] == 0) return fail(std::string(msg::kEncoderNoTokens));
    const int64_t T = x.shape[1];
    Graph g(runner.graph_params());
    const int64_t ne[2] = {W, T};
    VX_GTRY(in, g.input_f32(ne, x.values));
    VX_GTRY(out, flow_encoder_graph(g, enc, in));
    g.output(out);
    if (auto ok = runner.compute(g, std::move(stop)); !ok) return fail(ok.error());
    auto values = tensor::read_f32(out);
    if (!values) return fail(values.error());
    return HostTensor{{1, 2 * T, W}, std::move(*values)};
}

}  // namespace vx::plugins::cosyvoice
