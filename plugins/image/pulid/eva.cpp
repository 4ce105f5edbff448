// The vision tower of eva.h: the arena that owns converted weights, reading
// the "visual." tensors of a checkpoint, the input preparation, and the
// forward as one graph (rotary tables from the checkpoint on adjacent channel
// pairs, the class token never rotated, the gated feed-forward).
#include "vx/image_pulid/eva.h"

#include <fmt/format.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>
#include <cstring>

#include "layers.h"
#include "vx/image_codecs/resample.h"
#include "vx/image_pulid/checkpoint.h"
#include "vx/image_pulid/pulid_messages.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::plugins::image::pulid {

using tensor::Graph;
using tensor::Shape;

namespace {
// The number of tensor headers each context has room for; make() opens a new context when the
// current one is full.
constexpr size_t kTensorsPerContext = 256;
}

// The buffers hold the values and the contexts the tensor headers, so all pointers returned by
// make() become invalid here.
TensorArena::~TensorArena() {
    for (ggml_backend_buffer* b : buffers_) ggml_backend_buffer_free(b);
    for (ggml_context* c : metas_) ggml_free(c);
}

// Creates a tensor that the arena owns and copies the values into it, converting them if bf16 is
// asked for. The shape is given outermost axis first, while ggml's ne starts with the innermost.
Result<ggml_tensor*> TensorArena::make(const std::string& name, ggml_type type, const Shape& shape,
                                       std::span<const float> values) {
    int64_t ne[4];
    if (!tensor::to_ne(shape, ne) || (type != GGML_TYPE_F32 && type != GGML_TYPE_BF16))
        return std::unexpected(fmt::format(tensor::msg::kRankTooHigh, name, shape.size()));
    if (metas_.empty() || used_ == kTensorsPerContext) {
        // The last argument tells ggml not to allocate data, so the context needs memory for the
        // headers alone. The values get a buffer of their own below.
        ggml_context* c = ggml_init({kTensorsPerContext * ggml_tensor_overhead(), nullptr, true});
        if (!c) return std::unexpected(fmt::format(tensor::msg::kOutOfMemory, name, 0));
        metas_.push_back(c);
        used_ = 0;
    }
    ggml_tensor* t = ggml_new_tensor(metas_.back(), type, 4, ne);
    // Cut so that the name and its terminating zero fit in ggml's fixed field. The maps in
    // EvaWeights keep the full key.
    ggml_set_name(t, name.substr(0, GGML_MAX_NAME - 1).c_str());
    if (size_t(ggml_nelements(t)) != values.size())
        return std::unexpected(fmt::format(tensor::msg::kSizeMismatch, name, "memory", values.size(),
                                           tensor::shape_text(shape), "memory", ggml_nelements(t)));
    auto buft = tensor::cpu_buffer_type();
    if (!buft) return std::unexpected(buft.error());
    ggml_backend_buffer* b = ggml_backend_buft_alloc_buffer(*buft, ggml_nbytes(t));
    if (!b) return std::unexpected(fmt::format(tensor::msg::kOutOfMemory, name, ggml_nbytes(t)));
    buffers_.push_back(b);
    ++used_;
    ggml_backend_tensor_alloc(b, t, ggml_backend_buffer_get_base(b));
    // Writing through t->data works because the buffer is of the CPU type and was bound to the
    // tensor just above.
    if (type == GGML_TYPE_F32)
        std::memcpy(t->data, values.data(), values.size_bytes());
    else
        ggml_fp32_to_bf16_row(values.data(), static_cast<ggml_bf16_t*>(t->data), int64_t(values.size()));
    return t;
}

// ---- weights ----------------------------------------------------------------

Result<ggml_tensor*> EvaWeights::get(const std::string& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::unexpected(fmt::format(msg::kMissingWeight, key));
    return it->second;
}

// Compares shapes without their leading unit axes. A class token expected as {1, 1, 1024} is held
// with ne {1024, 1, 1, 1}; ggml counts one dimension, so `got` is {1024}, and `want` is cut down
// to the same.
Result<ggml_tensor*> EvaWeights::get(const std::string& key, const Shape& expected) const {
    VX_TRY(t, get(key));
    Shape got(size_t(ggml_n_dims(t)));
    // Reverses ne, so that the outermost axis comes first as in the checkpoint.
    for (size_t i = 0; i < got.size(); ++i) got[i] = t->ne[got.size() - 1 - i];
    Shape want = expected;
    while (want.size() > 1 && want.front() == 1) want.erase(want.begin());  // ggml keeps no outer unit axes
    if (got != want)
        return std::unexpected(fmt::format(tensor::msg::kShapeMismatch, key, tensor::shape_text(expected),
                                           tensor::shape_text(got)));
    return t;
}

Result<void> EvaWeights::add(const std::string& key, const Shape& shape, std::span<const float> values) {
    // A scalar has an empty shape but one value, so it is stored as a tensor of one element.
    VX_TRY(t, arena_->make(key, GGML_TYPE_F32, shape.empty() ? Shape{1} : shape, values));
    // A repeated key now points to the new tensor. The former one stays in the arena until that is
    // freed, so pointers already handed out remain valid.
    map_.insert_or_assign(key, t);
    return {};
}

// Converts the tensors one at a time, so there is just one float copy in flight besides the arena.
// The mapped checkpoint may close on return, because add() has copied the values.
Result<EvaWeights> read_eva_weights(const std::filesystem::path& path) {
    auto ckpt = Checkpoint::open(path, "visual.");
    if (!ckpt) return std::unexpected(fmt::format(msg::kPickleRead, ckpt.error()));
    EvaWeights w;
    for (const CheckpointTensor& t : ckpt->tensors()) {
        auto values = to_f32_values(t);
        if (!values) return std::unexpected(fmt::format(msg::kToF32, t.key, values.error()));
        if (auto ok = w.add(t.key, t.shape, *values); !ok)
            return std::unexpected(fmt::format(msg::kToDevice, t.key, ok.error()));
    }
    return w;
}

// ---- input ------------------------------------------------------------------

Result<HostTensor> eva_input_tensor(const image_codecs::Rgb& crop, size_t side) {
    // Checks the byte count against three bytes per pixel, computed in size_t so that large sides
    // do not overflow 32 bits.
    if (crop.width == 0 || crop.height == 0 || crop.pixels.size() != size_t(crop.width) * crop.height * 3)
        return std::unexpected(fmt::format(msg::kEvaInput, fmt::format("a {} x {} picture holds {} bytes", crop.width,
                                                                       crop.height, crop.pixels.size())));
    const image_codecs::Rgb r = image_codecs::resize(crop, uint32_t(side), uint32_t(side), image_codecs::Filter::triangle);
    const size_t plane = side * side;
    HostTensor out{{1, 3, int64_t(side), int64_t(side)}, std::vector<float>(3 * plane)};
    // Turns interleaved pixels into three planes and normalises each channel. With side 2 a plane
    // has 4 values, so the green byte of pixel 1, pixels[4], goes to values[5].
    for (size_t i = 0; i < plane; ++i)
        for (size_t c = 0; c < 3; ++c)
            out.values[c * plane + i] = (float(r.pixels[i * 3 + c]) / 255.0f - CLIP_MEAN[c]) / CLIP_STD[c];
    return out;
}

// ---- the tower --------------------------------------------------------------

Result<EvaVisionTower> EvaVisionTower::load(const std::filesystem::path& checkpoint, const EvaConfig& c) {
    VX_TRY(w, read_eva_weights(checkpoint));
    return build(w, c);
}

// Looks up each weight by name, checks its shape against the config and keeps plain pointers.
// These stay valid because the tower takes a share of the arena at the end. A missing key or a
// wrong shape fails here and not in forward().
Result<EvaVisionTower> EvaVisionTower::build(const EvaWeights& w, const EvaConfig& c) {
    // heads is tested for zero before the division, and its multiple must be the width, as
    // forward() splits the channels evenly among the heads.
    if (c.heads == 0 || c.width % c.heads != 0 || c.grid() == 0)
        return std::unexpected(fmt::format(msg::kEvaGeometry, c.width, c.heads, c.image, c.patch));
    const int64_t C = int64_t(c.width), P = int64_t(c.patch), T = int64_t(c.tokens()), D = C / int64_t(c.heads);
    EvaVisionTower e;
    e.config_ = c;
    VX_TRY(pw, w.get("visual.patch_embed.proj.weight", {C, 3, P, P}));
    VX_TRY(pb, w.get("visual.patch_embed.proj.bias", {C}));
    VX_TRY(cls, w.get("visual.cls_token", {1, 1, C}));
    VX_TRY(pos, w.get("visual.pos_embed", {1, T, C}));
    e.patch_w_ = pw, e.patch_b_ = pb, e.cls_ = cls, e.pos_ = pos;
    for (size_t i = 0; i < c.blocks; ++i) {
        const std::string p = fmt::format("visual.blocks.{}.", i);
        EvaBlock b{};
        // The hidden width is the checkpoint's own; w1 decides it.
        int64_t F = 0;
        // `slot` points into the local block b, which is copied into blocks_ after all rows have
        // been filled in.
        struct Row {
            ggml_tensor** slot;
            const char* key;
            int kind;  // 0 [C], 1 [C, C], 2 [F], 3 [F, C], 4 [C, F], 5 [T-1, D]
        };
        // The row with mlp.w1.weight must stay ahead of the others that use F, because F is 0
        // until then and their expected shapes would be wrong. There is no k bias; forward()
        // passes nullptr for it.
        const Row rows[] = {
            {&b.norm1_w, "norm1.weight", 0}, {&b.norm1_b, "norm1.bias", 0},
            {&b.q, "attn.q_proj.weight", 1}, {&b.k, "attn.k_proj.weight", 1},
            {&b.v, "attn.v_proj.weight", 1}, {&b.q_bias, "attn.q_bias", 0},
            {&b.v_bias, "attn.v_bias", 0}, {&b.inner_w, "attn.inner_attn_ln.weight", 0},
            {&b.inner_b, "attn.inner_attn_ln.bias", 0}, {&b.proj_w, "attn.proj.weight", 1},
            {&b.proj_b, "attn.proj.bias", 0}, {&b.norm2_w, "norm2.weight", 0},
            {&b.norm2_b, "norm2.bias", 0}, {&b.w1, "mlp.w1.weight", 3},
            {&b.w1_b, "mlp.w1.bias", 2}, {&b.w2, "mlp.w2.weight", 3},
            {&b.w2_b, "mlp.w2.bias", 2}, {&b.ffn_w, "mlp.ffn_ln.weight", 2},
            {&b.ffn_b, "mlp.ffn_ln.bias", 2}, {&b.w3, "mlp.w3.weight", 4},
            {&b.w3_b, "mlp.w3.bias", 0}, {&b.cos, "attn.rope.freqs_cos", 5},
            {&b.sin, "attn.rope.freqs_sin", 5},
        };
        for (const Row& r : rows) {
            const std::string key = p + r.key;
            if (r.kind == 3 && F == 0) {
                VX_TRY(w1, w.get(key));
                // A weight of shape [F, C] has ne {C, F}, so F is ne[1]. The w1 weight then goes
                // through the same shape check as the rest, which verifies its C axis.
                F = w1->ne[1];
            }
            // Built anew for each row because F changes during the loop. The order must match the
            // numbers of Row::kind.
            const Shape shapes[] = {{C}, {C, C}, {F}, {F, C}, {C, F}, {T - 1, D}};
            VX_TRY(t, w.get(key, shapes[r.kind]));
            *r.slot = t;
        }
        e.blocks_.push_back(b);
    }
    VX_TRY(nw, w.get("visual.norm.weight", {C}));
    VX_TRY(nb, w.get("visual.norm.bias", {C}));
    VX_TRY(hw, w.get("visual.head.weight", {int64_t(c.embed), C}));
    VX_TRY(hb, w.get("visual.head.bias", {int64_t(c.embed)}));
    e.norm_w_ = nw, e.norm_b_ = nb, e.head_w_ = hw, e.head_b_ = hb;
    e.arena_ = w.arena_;  // the unused tensors stay until the tower goes
    return e;
}

namespace {

// Channel pairs (2j, 2j + 1) rotated: r[2j] = −t[2j + 1], r[2j + 1] = t[2j],
// as a D × D product (exact: one ±1 per column).
std::vector<float> rotate_half_matrix(int64_t D) {
    // Row r holds the factors for output r. For D = 4 the product turns (a, b, c, d) into (-b, a,
    // -d, c).
    std::vector<float> m(size_t(D * D), 0.0f);
    for (int64_t j = 0; j + 1 < D; j += 2) {
        m[size_t(j * D + j + 1)] = -1.0f;      // output 2j reads input 2j + 1
        m[size_t((j + 1) * D + j)] = 1.0f;     // output 2j + 1 reads input 2j
    }
    return m;
}

// t [D, N, H]: the tokens after the first rotated by the block's tables.
Result<ggml_tensor*> apply_rope(Graph& g, ggml_tensor* t, ggml_tensor* rot, ggml_tensor* cos, ggml_tensor* sin) {
    const int64_t D = t->ne[0], N = t->ne[1], H = t->ne[2];
    // With the class token alone there is nothing to rotate, and the view of the rest would have
    // no tokens.
    if (N == 1) return t;
    VX_TRY(cls, g.view(t, {D, 1, H}, {t->nb[1], t->nb[2]}, 0));
    // Starts one token further on, nb[1] bytes into t, which leaves out the class token.
    VX_TRY(rest_v, g.view(t, {D, N - 1, H}, {t->nb[1], t->nb[2]}, t->nb[1]));
    VX_TRY(rest, g.cont(rest_v));
    // Computes x * cos + rotated(x) * sin. The tables have ne {D, N - 1}, one row for each patch
    // token, and are repeated over the H heads.
    VX_TRY(a, g.mul(rest, cos));
    VX_TRY(r, g.mul_mat(rot, rest));
    VX_TRY(b, g.mul(r, sin));
    VX_TRY(sum, g.add(a, b));
    VX_TRY(cls_c, g.cont(cls));
    // Joins along the token axis with the class token in front again, so the order matches the
    // values, which are not rotated.
    return g.concat(cls_c, sum, 1);
}

}  // namespace

// The steps up to compute() only describe the graph; no value exists before that call. Tensors
// wanted afterwards must be marked as outputs first and read while the graph is still alive.
Result<EvaOutput> EvaVisionTower::forward(tensor::Runner& runner, const HostTensor& input, std::stop_token stop) const {
    const EvaConfig& c = config_;
    const int64_t S = int64_t(c.image), C = int64_t(c.width), H = int64_t(c.heads), D = C / H;
    const int64_t G = int64_t(c.grid()), N = int64_t(c.tokens());
    const Shape want{1, 3, S, S};
    if (input.shape != want || input.values.size() != size_t(3 * S * S))
        return std::unexpected(fmt::format(tensor::msg::kOpFailed, "eva forward",
                                           fmt::format(tensor::msg::kInputSize, "picture", tensor::shape_text(want),
                                                       input.values.size())));
    Graph g(runner.graph_params());
    // The same shape as `want`, written innermost axis first as ggml expects.
    const int64_t ne_in[] = {S, S, 3, 1};
    VX_TRY(x_in, g.input_f32(ne_in, input.values));
    const std::vector<float> rot_values = rotate_half_matrix(D);
    const int64_t ne_rot[] = {D, D};
    VX_TRY(rot, g.input_f32(ne_rot, rot_values));
    // The stride equals the patch size and there is no padding, so the patches do not overlap and
    // each gives one token. A 336-pixel side with patches of 14 gives a 24 x 24 grid, 576 tokens.
    VX_TRY(patches, g.conv_2d_direct(patch_w_, x_in, int(c.patch), int(c.patch), 0, 0, 1, 1));  // [G, G, C, 1]
    VX_TRY(flat, g.reshape(patches, {G * G, C}));
    // Swaps the axes to [C, G * G], so that each token's channels lie together. The bias of length
    // C can then be added along the first axis, which is why it is not part of the convolution.
    VX_TRY(tp, g.permute(flat, 1, 0, 2, 3));
    VX_TRY(tokens, g.cont(tp));
    VX_TRY(biased, g.add(tokens, patch_b_));
    VX_TRY(cls, g.reshape(cls_, {C, 1}));
    // The class token goes first. apply_rope, which skips token 0, and the final view both depend
    // on this position.
    VX_TRY(joined, g.concat(cls, biased, 1));
    VX_TRY(pos, g.reshape(pos_, {C, N}));
    VX_TRY(x0, g.add(joined, pos));
    ggml_tensor* x = x0;
    std::vector<ggml_tensor*> hidden;
    const float scale = 1.0f / std::sqrt(float(D));
    for (size_t i = 0; i < blocks_.size(); ++i) {
        // Keeps the input of blocks 4, 8, 12, 16 and 20, that is, the state after that many
        // blocks. A tower with fewer blocks yields fewer entries: 12 blocks give two.
        if (i >= 1 && i <= 20 && i % 4 == 0) {
            hidden.push_back(x);
            g.output(x);
        }
        const EvaBlock& b = blocks_[i];
        VX_TRY(h, tensor::layer_norm(g, x, b.norm1_w, b.norm1_b, c.eps));
        VX_TRY(q, tensor::linear(g, b.q, b.q_bias, h));
        VX_TRY(k, tensor::linear(g, b.k, nullptr, h));
        VX_TRY(v, tensor::linear(g, b.v, b.v_bias, h));
        VX_TRY(qh, tensor::split_heads(g, q, H));
        VX_TRY(kh, tensor::split_heads(g, k, H));
        VX_TRY(vh, tensor::split_heads(g, v, H));
        // Queries and keys are rotated, so that position enters the attention weights; the values
        // are passed on as they are.
        VX_TRY(qr, apply_rope(g, qh, rot, b.cos, b.sin));
        VX_TRY(kr, apply_rope(g, kh, rot, b.cos, b.sin));
        VX_TRY(o, tensor::attention(g, qr, kr, vh, scale));
        VX_TRY(om, tensor::merge_heads(g, o));
        // An extra norm between the merged heads and the output projection, before the result is
        // added back to x.
        VX_TRY(on, tensor::layer_norm(g, om, b.inner_w, b.inner_b, c.eps));
        VX_TRY(op, tensor::linear(g, b.proj_w, b.proj_b, on));
        VX_TRY(x1, g.add(x, op));
        VX_TRY(h2, tensor::layer_norm(g, x1, b.norm2_w, b.norm2_b, c.eps));
        VX_TRY(u1, tensor::linear(g, b.w1, b.w1_b, h2));
        VX_TRY(u2, tensor::linear(g, b.w2, b.w2_b, h2));
        // The activation applies to the first branch alone; the second multiplies it as a gate.
        // The product is normalised before w3 brings it back from F to C channels.
        VX_TRY(act, detail::gelu_tanh(g, u1));
        VX_TRY(gated, g.mul(act, u2));
        VX_TRY(gn, tensor::layer_norm(g, gated, b.ffn_w, b.ffn_b, c.eps));
        VX_TRY(down, tensor::linear(g, b.w3, b.w3_b, gn));
        VX_TRY(x2, g.add(x1, down));
        x = x2;
    }
    VX_TRY(xn, tensor::layer_norm(g, x, norm_w_, norm_b_, c.eps));
    // Takes token 0, the class token, which alone feeds the head that makes the embedding.
    VX_TRY(first, g.view(xn, {C, 1}, {xn->nb[1]}, 0));
    VX_TRY(emb, tensor::linear(g, head_w_, head_b_, first));
    g.output(emb);
    VX_TRY_VOID(runner.compute(g, stop));
    EvaOutput out;
    VX_TRY(ev, tensor::read_f32(emb));
    out.embedding = HostTensor{{1, int64_t(c.embed)}, std::move(ev)};
    for (ggml_tensor* t : hidden) {
        // Read in the order in which the blocks ran, so hidden[0] is the state after four blocks.
        // ne {C, N} in ggml is [N, C] outermost first, hence the shape {1, N, C}.
        VX_TRY(hv, tensor::read_f32(t));
        out.hidden.push_back(HostTensor{{1, N, C}, std::move(hv)});
    }
    return out;
}

}  // namespace vx::plugins::image::pulid
