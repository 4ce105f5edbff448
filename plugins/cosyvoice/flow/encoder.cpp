// The flow encoder of vx/plugins/cosyvoice/flow_encoder.h: its loader in the
// file's order and the pass as ggml ops; the position tables are built on
// the host for every pass and enter the graph as inputs.
#include "vx/plugins/cosyvoice/flow_encoder.h"

#include <fmt/format.h>

#include <cmath>

#include "failures.h"
#include "flow/flow_graph.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"

namespace vx::plugins::cosyvoice {
namespace {

using tensor::Graph;
using tensor::WeightStore;

// Turns a [1, T, W] host sequence into [1, 2T, W]. One walk over names and shapes fills the slots
// when loading and also yields the tensor list, so the two cannot drift apart. The pass embeds the
// input and adds positions, takes in a few later frames through a residual convolution pair, runs
// the first block stack, doubles the frames, embeds again with a table for the new length, runs
// the second stack and normalises. flow_encoder_graph just adds ops to a caller's graph, while
// flow_encoder_forward checks the input, computes and reads the result back.
constexpr float kBlockEps = 1e-12f;
constexpr float kEmbedEps = 1e-5f;
constexpr int kLookahead = 3;  // frames the first convolution sees ahead
// Sets just the up-sampling kernel (5) and its left padding (4). The doubling itself is written as
// literal 2s in flow_encoder_graph and flow_encoder_forward, so these have to change together.
constexpr int kStride = 2;     // up-sampling factor

// Calls visit(name, shape, slot) for every tensor, in load order.
template <class Visit>
void walk(FlowEncoder& e, const EncoderGeometry& geo, Visit&& visit) {
    const int64_t W = geo.width;
    auto linear = [&](const std::string& p, LinearWeights& l, int64_t out, int64_t in) {
        visit(p + ".weight", Shape{out, in}, l.weight);
        visit(p + ".bias", Shape{out}, l.bias);
    };
    auto norm = [&](const std::string& p, NormWeights& n) {
        visit(p + ".weight", Shape{W}, n.weight);
        visit(p + ".bias", Shape{W}, n.bias);
    };
    auto conv = [&](const std::string& p, ConvWeights& c, int64_t k) {
        visit(p + ".weight", Shape{W, W, k}, c.weight);
        visit(p + ".bias", Shape{W}, c.bias);
    };
    auto block = [&](const std::string& p, EncoderBlockWeights& b) {
        const std::string a = p + ".self_attn.";
        linear(a + "linear_q", b.linear_q, W, W);
        linear(a + "linear_k", b.linear_k, W, W);
        linear(a + "linear_v", b.linear_v, W, W);
        linear(a + "linear_out", b.linear_out, W, W);
        // Has no bias: block_forward applies it with a bare mul_mat.
        visit(a + "linear_pos.weight", Shape{W, W}, b.linear_pos_weight);
        visit(a + "pos_bias_u", Shape{geo.heads, geo.head_dim}, b.pos_bias_u);
        visit(a + "pos_bias_v", Shape{geo.heads, geo.head_dim}, b.pos_bias_v);
        linear(p + ".feed_forward.w_1", b.w_1, geo.ff, W);
        linear(p + ".feed_forward.w_2", b.w_2, W, geo.ff);
        norm(p + ".norm_mha", b.norm_mha);
        norm(p + ".norm_ff", b.norm_ff);
    };
    // The vectors get their final size before any slot is visited, because visit receives
    // references into them.
    e.encoders.resize(size_t(geo.blocks));
    e.up_encoders.resize(size_t(geo.up_blocks));
    for (size_t i = 0; i < e.encoders.size(); ++i) block(fmt::format("encoders.{}", i), e.encoders[i]);
    for (size_t i = 0; i < e.up_encoders.size(); ++i) block(fmt::format("up_encoders.{}", i), e.up_encoders[i]);
    linear("embed.out.0", e.embed.linear, W, W);
    norm("embed.out.1", e.embed.norm);
    // Kernel widths pair with the padding in flow_encoder_graph so that lengths hold: 4 wide with
    // 3 added frames, 3 wide with 2, 5 wide with 4.
    conv("pre_lookahead_layer.conv1", e.lookahead_conv1, kLookahead + 1);
    conv("pre_lookahead_layer.conv2", e.lookahead_conv2, 3);
    conv("up_layer.conv", e.up_conv, 2 * kStride + 1);
    linear("up_embed.out.0", e.up_embed.linear, W, W);
    norm("up_embed.out.1", e.up_embed.norm);
    norm("after_norm", e.after_norm);
}

// Pre-norm block: attention on the normalised x is added back to x, then feed_forward normalises
// and adds its own residual. pos must have as many rows as x has frames, or the two score terms
// cannot be added.
Result<ggml_tensor*> block_forward(Graph& g, const EncoderGeometry& geo, const EncoderBlockWeights& b, ggml_tensor* x,
                                   ggml_tensor* pos) {
    const int64_t hd = geo.head_dim, nh = geo.heads;
    VX_TRY(n, layer_norm(g, x, b.norm_mha.weight, b.norm_mha.bias, kBlockEps));
    VX_TRY(q0, linear(g, b.linear_q.weight, b.linear_q.bias, n));
    VX_TRY(k0, linear(g, b.linear_k.weight, b.linear_k.bias, n));
    VX_TRY(v0, linear(g, b.linear_v.weight, b.linear_v.bias, n));
    VX_TRY(p0, g.mul_mat(b.linear_pos_weight, pos));
    VX_TRY(q, split_heads(g, q0, hd, nh));
    VX_TRY(k, split_heads(g, k0, hd, nh));
    VX_TRY(p, split_heads(g, p0, hd, nh));
    // Values are laid out with the key axis first, because attend's mul_mat sums over that axis.
    VX_TRY(vt, split_heads(g, v0, hd, nh, true));
    // The middle size of 1 lets each head's bias broadcast over the T queries.
    VX_TRY(u, g.reshape(b.pos_bias_u, {hd, 1, nh}));
    VX_TRY(bv, g.reshape(b.pos_bias_v, {hd, 1, nh}));
    VX_TRY(qu, g.add(q, u));
    VX_TRY(qv, g.add(q, bv));
    VX_TRY(ac, g.mul_mat(k, qu));  // [T keys, T queries, heads]
    VX_TRY(bd, g.mul_mat(p, qv));  // key position j's table row, unshifted
    // Score of query i for key j is (q_i + u) . k_j + (q_i + bv) . p_j. Both terms are [T, T,
    // heads], so they add without any shifting.
    VX_TRY(s0, g.add(ac, bd));
    // Divides by the square root of the head size before the softmax; a head size of 64 gives a
    // factor of 0.125.
    VX_TRY(s, g.scale(s0, static_cast<float>(1.0 / std::sqrt(double(hd)))));
    VX_TRY(o0, attend(g, s, vt));
    VX_TRY(o, linear(g, b.linear_out.weight, b.linear_out.bias, o0));
    VX_TRY(x1, g.add(x, o));
    return feed_forward(g, x1, b.norm_ff, kBlockEps, b.w_1, GGML_UNARY_OP_SILU, b.w_2);
}

struct Embedded {
    ggml_tensor* h;
    ggml_tensor* pos;
};

// Returns the position tensor beside the embedded frames, since the blocks use it again in their
// scores.
Result<Embedded> embed_forward(Graph& g, const EncoderGeometry& geo, const EmbedLayerWeights& e, ggml_tensor* x) {
    const int64_t T = x->ne[1];
    VX_TRY(h0, linear(g, e.linear.weight, e.linear.bias, x));
    VX_TRY(h1, layer_norm(g, h0, e.norm.weight, e.norm.bias, kEmbedEps));
    // Scaled before the table is added, so the positions themselves stay within -1 to 1.
    VX_TRY(h2, g.scale(h1, static_cast<float>(std::sqrt(double(geo.width)))));
    const int64_t ne[2] = {geo.width, T};
    VX_TRY(pos, g.input_f32(ne, position_table(T, geo.width)));
    VX_TRY(h, g.add(h2, pos));
    return Embedded{h, pos};
}

Result<ggml_tensor*> blocks_forward(Graph& g, const EncoderGeometry& geo, const std::vector<EncoderBlockWeights>& blocks,
                                    ggml_tensor* h, ggml_tensor* pos) {
    for (const auto& b : blocks) {
        VX_TRY(next, block_forward(g, geo, b, h, pos));
        h = next;
    }
    return h;
}

}  // namespace

// Row-major table with sines in even columns and cosines in odd ones. For width 4, row 0 is 0, 1,
// 0, 1; row 1 has angles 1 and 0.01, giving about 0.841, 0.540, 0.010, 1.000.
std::vector<float> position_table(int64_t rows, int64_t width) {
    std::vector<float> out(size_t(rows * width));
    for (int64_t p = 0; p < rows; ++p)
        for (int64_t i = 0; 2 * i < width; ++i) {
            const double angle = double(p) / std::pow(10000.0, double(2 * i) / double(width));
            out[size_t(p * width + 2 * i)] = static_cast<float>(std::sin(angle));
            // An odd width ends on a sine, and the check keeps the last row from writing past the
            // end.
            if (2 * i + 1 < width) out[size_t(p * width + 2 * i + 1)] = static_cast<float>(std::cos(angle));
        }
    return out;
}

Result<FlowEncoder> load_flow_encoder(const WeightStore& store, const EncoderGeometry& geo) {
    FlowEncoder e;
    e.geometry = geo;
    e.owner = store.file();
    Result<void> status;
    walk(e, geo, [&](const std::string& name, const Shape& shape, ggml_tensor*& slot) {
        // The walk cannot be stopped early, so after a failure the remaining visits do nothing and
        // the first error is the one reported.
        if (!status) return;
        auto t = weight_f32(store, shape, name);
        if (!t) status = fail(t.error());
        else slot = *t;
    });
    if (!status) return fail(status.error());
    return e;
}

// Walks a throwaway encoder without a weight file: the slots are ignored and just names and shapes
// are kept, in load order.
std::vector<std::pair<std::string, Shape>> flow_encoder_tensors(const EncoderGeometry& geometry) {
    FlowEncoder e;
    std::vector<std::pair<std::string, Shape>> out;
    walk(e, geometry, [&](const std::string& name, const Shape& shape, ggml_tensor*&) { out.emplace_back(name, shape); });
    return out;
}

Result<ggml_tensor*> flow_encoder_graph(Graph& g, const FlowEncoder& enc, ggml_tensor* x) {
    const EncoderGeometry& geo = enc.geometry;
    const int64_t T = x->ne[1];
    auto first = embed_forward(g, geo, enc.embed, x);
    if (!first) return fail(first.error());

    // Look-ahead pair in channel layout [T, W]: frames t..t+3, then t-2..t.
    VX_TRY(c0, transposed(g, first->h));
    // Three zero frames on the right and a kernel of 4 keep the length: 10 + 3 - 4 + 1 = 10. The
    // residual below needs that match.
    VX_TRY(c1, conv1d_padded(g, c0, enc.lookahead_conv1.weight, enc.lookahead_conv1.bias, 0, kLookahead));
    ggml_tensor* c2 = ggml_leaky_relu(g.ctx(), c1, 0.01f, false);
    VX_TRY(c3, conv1d_padded(g, c2, enc.lookahead_conv2.weight, enc.lookahead_conv2.bias, 2, 0));
    VX_TRY(c4, transposed(g, c3));
    // The residual is the embedded input, positions included, not the raw x.
    VX_TRY(h0, g.add(c4, first->h));
    VX_TRY(h1, blocks_forward(g, geo, enc.encoders, h0, first->pos));

    // Every frame twice in a row (t at 2t and 2t + 1), then the causal convolution.
    VX_TRY(u0, transposed(g, h1));                       // [T, W]
    // The new leading axis of 1 puts the copies side by side: frames a, b become a, a, b, b.
    // Joining along the time axis would give a, b, a, b instead.
    VX_TRY(u1, g.reshape(u0, {1, T, geo.width}));
    VX_TRY(u2, g.concat(u1, u1, 0));                     // [2, T, W]
    VX_TRY(u3, g.reshape(u2, {2 * T, geo.width}));
    VX_TRY(u4, conv1d_padded(g, u3, enc.up_conv.weight, enc.up_conv.bias, 2 * kStride, 0));
    VX_TRY(u5, transposed(g, u4));                       // [W, 2T]

    // Needs its own embedding pass because there are now 2T frames, and the first table has just T
    // rows.
    auto second = embed_forward(g, geo, enc.up_embed, u5);
    if (!second) return fail(second.error());
    VX_TRY(h2, blocks_forward(g, geo, enc.up_encoders, second->h, second->pos));
    return layer_norm(g, h2, enc.after_norm.weight, enc.after_norm.bias, kEmbedEps);
}

Result<HostTensor> flow_encoder_forward(const FlowEncoder& enc, tensor::Runner& runner, const HostTensor& x,
                                        std::stop_token stop) {
    const int64_t W = enc.geometry.width;
    // The rank test comes first so the indexing is valid, and the negative test precedes the
    // product, which would otherwise wrap when cast to size_t.
    if (x.shape.size() != 3 || x.shape[0] != 1 || x.shape[2] != W || x.shape[1] < 0 ||
        x.values.size() != size_t(x.shape[1] * W))
        return fail(fmt::format(msg::kEncoderInput, tensor::shape_text(x.shape), x.values.size(), W));
    if (x.shape[1] == 0) return fail(std::string(msg::kEncoderNoTokens));
    const int64_t T = x.shape[1];
    Graph g(runner.graph_params());
    // ggml sizes run innermost first, so host [1, T, W] is {W, T} with the values in the same
    // order. The same holds for the result on the way back.
    const int64_t ne[2] = {W, T};
    VX_TRY(in, g.input_f32(ne, x.values));
    VX_TRY(out, flow_encoder_graph(g, enc, in));
    g.output(out);
    if (auto ok = runner.compute(g, std::move(stop)); !ok) return fail(ok.error());
    auto values = tensor::read_f32(out);
    if (!values) return fail(values.error());
    return HostTensor{{1, 2 * T, W}, std::move(*values)};
}

}  // namespace vx::plugins::cosyvoice
