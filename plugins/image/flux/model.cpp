// The FLUX graph of vx/image_flux/model.h: loading the module tree in the
// checkpoint's order, the blocks, the rotary tables, the hook points. Tensors
// are in ggml order here: tokens [features, N, B], heads [head, H, L, B].
#include "vx/image_flux/model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "vx/image_flux/flux_messages.h"
#include "vx/tensor/layers.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::plugins::image::flux {

using tensor::Graph;
using tensor::Result;
using tensor::Shape;
using tensor::WeightStore;

namespace {

// Builds and runs a two-stream transformer over text and image tokens. load checks the config and
// binds weights; build checks the inputs, embeds tokens, time, guidance and pooled vector, sends
// both streams through the double blocks, joins them text first for the single blocks, and
// projects the image tokens to the prediction. The embedded vector `vec` steers each block through
// modulate, and one set of rotary data serves every attention. forward wraps build with a fresh
// graph, the computation and the read-back. Text before image is the order that position ids,
// attention and token slices all rely on.
constexpr float kEps = 1e-6f;
// The width timestep_embedding is asked for, and so the input width of the time and guidance
// embedders; load and build must use the same value.
constexpr size_t kTimeWidth = 256;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

Result<ggml_tensor*> input(Graph& g, const HostTensor& t) {
    // Reversing the shape is enough, with no data moved: [B, N, C] in C order and [C, N, B] in
    // ggml order both keep one token's features next to each other.
    const std::vector<int64_t> ne(t.shape.rbegin(), t.shape.rend());
    return g.input_f32(ne, t.values);
}

// a + b where either may be the one that broadcasts (a batch of 1 against B).
Result<ggml_tensor*> add_either(Graph& g, ggml_tensor* a, ggml_tensor* b) {
    // ggml repeats the second operand to fit the first, so the larger one must come first. With a
    // [h, 1] and b [h, 4] this adds a to b.
    return ggml_nelements(a) >= ggml_nelements(b) ? g.add(a, b) : g.add(b, a);
}

// One part of a modulation: views [hidden, 1, Bv]; scale1 is 1 + scale.
struct ModOut {
    ggml_tensor* shift = nullptr;
    ggml_tensor* scale1 = nullptr;
    // Null in the final layer, which has a shift and a scale but no gate.
    ggml_tensor* gate = nullptr;
};

Result<ggml_tensor*> scale_shift(Graph& g, ggml_tensor* x, const ModOut& m) {
    // The modulation must be the second operand: its token axis has length 1 and is repeated over
    // all tokens of x.
    VX_TRY(y, g.mul(x, m.scale1));
    return g.add(y, m.shift);
}

// Layer norm without weight, then the modulation's scale and shift.
Result<ggml_tensor*> norm_modulated(Graph& g, ggml_tensor* x, const ModOut& m) {
    VX_TRY(n, g.norm(x, kEps));
    return scale_shift(g, n, m);
}

// Pieces [hidden, 1, Bv] of the vector m [pieces × hidden, Bv].
Result<ggml_tensor*> piece(Graph& g, ggml_tensor* m, size_t hidden, size_t i) {
    // The middle axis of length 1 lets the piece broadcast over tokens. The offset counts in
    // floats, so m must be F32: with hidden 8, piece 2 starts at value 16, byte 64.
    return g.view(m, {int64_t(hidden), 1, m->ne[1]}, {m->nb[1], m->nb[1]}, i * hidden * sizeof(float));
}

// x [D, H, L, B] rotated pairwise (2k, 2k + 1): x · cos + swap(x) · sin,
// where swap exchanges the two of each pair and sin holds (−sin, sin).
Result<ggml_tensor*> rotate(Graph& g, ggml_tensor* x, const FluxModel::Rotary& pe) {
    const int64_t D = x->ne[0], H = x->ne[1], L = x->ne[2], B = x->ne[3];
    if (pe.by_axes) {
        // The same pairs, one rope per axis over its span of each head.
        ggml_tensor* y = x;
        // Each rope takes the result of the one before, so the spans of all listed axes end up
        // rotated. Axes whose positions are all zero are not in the list, since an angle of 0
        // changes nothing; with none listed x comes back as it is.
        for (const auto& a : pe.axes) {
            if (a.first + a.dims > D) return fail(fmt::format(tensor::msg::kOpFailed, "rope_ext", fmt::format(tensor::msg::kRopeDims, a.first + a.dims, D)));
            VX_TRY(r, g.rope_ext(y, a.positions, a.dims, 0, pe.theta));
            y = ggml_rope_set_offset(r, a.first);
        }
        return y;
    }
    VX_TRY(pairs, g.reshape(x, {2, D / 2 * H, L, B}));
    VX_TRY(x0, g.view(pairs, {1, D / 2 * H, L, B}, {pairs->nb[1], pairs->nb[2], pairs->nb[3]}, 0));
    VX_TRY(x1, g.view(pairs, {1, D / 2 * H, L, B}, {pairs->nb[1], pairs->nb[2], pairs->nb[3]}, sizeof(float)));
    // A pair (a, b) becomes (b, a), and with sin holding (−s, s) the sum is (a·c − b·s, b·c +
    // a·s). At a quarter turn, c 0 and s 1, the pair (1, 0) becomes (0, 1).
    VX_TRY(swapped, g.concat(x1, x0, 0));
    VX_TRY(xs, g.reshape(swapped, {D, H, L, B}));
    VX_TRY(a, g.mul(x, pe.cos));
    VX_TRY(b, g.mul(xs, pe.sin));
    return g.add(a, b);
}

// The parts joined along `axis` by copies into one new tensor, each spread
// over the threads by rows (ggml's concat spreads only over axis 2, so a join
// of token rows would run on one thread). Each copy writes through a view of
// the previous copy's result, so they run in order, and the whole is a view
// of the last one's.
Result<ggml_tensor*> join(Graph& g, std::span<ggml_tensor* const> parts, int axis) {
    const ggml_tensor* a = parts.front();
    int64_t ne[4] = {a->ne[0], a->ne[1], a->ne[2], a->ne[3]};
    // The joined axis starts at 0 and grows by each part's length, while the other three must
    // agree across the parts.
    ne[axis] = 0;
    for (ggml_tensor* p : parts) {
        for (int d = 0; d < 4; ++d)
            if (d != axis && p->ne[d] != a->ne[d]) return g.concat(parts[0], p, axis);  // the checked op's text
        if (p->type != GGML_TYPE_F32 || p->nb[0] != sizeof(float)) return g.concat(parts[0], p, axis);
        ne[axis] += p->ne[axis];
    }
    ggml_context* ctx = g.ctx();
    // The graph's own room check, for the tensors made here directly.
    const size_t need = (2 * parts.size() + 2) * ggml_tensor_overhead() +
                        ggml_graph_overhead_custom(g.params().max_nodes, false);
    if (ggml_used_mem(ctx) + need > ggml_get_mem_size(ctx))
        return fail(fmt::format(tensor::msg::kOpFailed, "join", fmt::format(tensor::msg::kNodeLimit, g.params().max_nodes)));
    VX_TRY(out, g.scratch(GGML_TYPE_F32, ne));
    ggml_tensor* prev = out;
    size_t at = 0;
    for (ggml_tensor* p : parts) {
        // ggml adds the offset given here to the one prev already has, so subtracting prev's
        // leaves `at` counted from the start of out. For parts of 100, 50 and 70 bytes along the
        // axis, the third view is given 150 − 100 and lands at 150.
        ggml_tensor* dst = ggml_view_4d(ctx, prev, p->ne[0], p->ne[1], p->ne[2], p->ne[3], out->nb[1], out->nb[2],
                                        out->nb[3], at - prev->view_offs);
        prev = ggml_cpy(ctx, p, dst);
        at += size_t(p->ne[axis]) * out->nb[axis];
    }
    // The subtraction wraps in size_t and the wrap cancels when ggml adds the view's own offset,
    // giving 0, the start of the whole. Going through prev rather than out makes every copy a
    // dependency of the result; a view of out itself would leave the copies out of the graph.
    return ggml_view_4d(ctx, prev, ne[0], ne[1], ne[2], ne[3], out->nb[1], out->nb[2], out->nb[3],
                        size_t(0) - prev->view_offs);
}

Result<ggml_tensor*> join(Graph& g, ggml_tensor* a, ggml_tensor* b, int axis) {
    ggml_tensor* const parts[] = {a, b};
    return join(g, parts, axis);
}

// The heads of q, k, v [D, H, L, B] to [D·H, L, B], without an L × L matrix.
// The queries go in row blocks of about the graph's longest node each, so a
// stop is seen between them at real sizes too.
Result<ggml_tensor*> attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const FluxModel::Rotary& pe) {
    // Position goes into queries and keys alone; the values are used unrotated.
    VX_TRY(qr, rotate(g, q, pe));
    VX_TRY(kr, rotate(g, k, pe));
    // flash_attn_ext wants tokens on axis 1 and heads on axis 2, so [D, H, L, B] is permuted to
    // [D, L, H, B].
    VX_TRY(qp, g.permute(qr, 0, 2, 1, 3));
    VX_TRY(kp, g.permute(kr, 0, 2, 1, 3));
    VX_TRY(vp, g.permute(v, 0, 2, 1, 3));
    const int64_t D = q->ne[0], H = q->ne[1], L = q->ne[2], B = q->ne[3];
    const float scale = 1.0f / std::sqrt(float(D));
    const double flops = 4.0 * double(L) * double(k->ne[2]) * double(D) * double(H) * double(B);
    const double limit = g.params().node_flop_limit();
    // At least one block and at most one per query row; a limit of 0 or less turns splitting off.
    // With L 10 and 4 blocks, rows rounds up to 3 and the loop makes blocks of 3, 3, 3 and 1.
    const int64_t blocks = limit > 0 ? std::clamp<int64_t>(int64_t(std::ceil(flops / limit)), 1, L) : 1;
    const int64_t rows = (L + blocks - 1) / blocks;
    std::vector<ggml_tensor*> parts;
    for (int64_t l0 = 0; l0 < L; l0 += rows) {
        // Only the queries are cut. Every block still sees all keys and values, so the joined rows
        // equal those of a single call.
        VX_TRY(qb, g.view(qp, {D, std::min(rows, L - l0), H, B}, {qp->nb[1], qp->nb[2], qp->nb[3]}, size_t(l0) * qp->nb[1]));
        VX_TRY(o, g.flash_attn_ext(qb, kp, vp, nullptr, scale));  // [D, H, rows, B]
        parts.push_back(o);
    }
    ggml_tensor* o = parts.front();
    if (parts.size() > 1) {
        VX_TRY(joined, join(g, parts, 2));
        o = joined;
    }
    return g.reshape(o, {D * H, L, B});
}

// Head s (0 q, 1 k, 2 v) of a projection p [≥ 3·hidden, L, B] as [D, H, L, B].
Result<ggml_tensor*> heads(Graph& g, ggml_tensor* p, const FluxConfig& c, size_t s) {
    const int64_t D = int64_t(c.head_dim()), H = int64_t(c.num_heads);
    // A view without a copy: the token stride stays p's own, so it also steps over the extra MLP
    // values in a single block's projection. With hidden 8 and 2 heads, D is 4 and k (s = 1)
    // starts at value 8, byte 32. The strides assume F32.
    return g.view(p, {D, H, p->ne[1], p->ne[2]}, {size_t(D) * sizeof(float), p->nb[1], p->nb[2]},
                  s * c.hidden_size * sizeof(float));
}

struct Qkv {
    ggml_tensor *q, *k, *v;
};
Result<Qkv> project(Graph& g, ggml_tensor* p, const FluxConfig& c, ggml_tensor* qn, ggml_tensor* kn) {
    VX_TRY(q, heads(g, p, c, 0));
    VX_TRY(k, heads(g, p, c, 1));
    VX_TRY(v, heads(g, p, c, 2));
    // Queries and keys are normalised per head before rotation, each with its own learned scale of
    // head_dim values; v passes through unchanged.
    VX_TRY(qq, tensor::rms_norm(g, q, qn, kEps));
    VX_TRY(kk, tensor::rms_norm(g, k, kn, kEps));
    return Qkv{qq, kk, v};
}

// The tokens [hidden, count, B] of x from token `first` on.
Result<ggml_tensor*> tokens(Graph& g, ggml_tensor* x, int64_t first, int64_t count) {
    // The slice shares x's memory and its strides, so for a batch above 1 it has gaps between
    // items and is not contiguous.
    return g.view(x, {x->ne[0], count, x->ne[2]}, {x->nb[1], x->nb[2]}, size_t(first) * x->nb[1]);
}

}  // namespace

Result<std::vector<float>> timestep_embedding(std::span<const float> t, size_t width) {
    if (width % 2 != 0) return fail(fmt::format(msg::kWidthOdd, width));
    const size_t half = width / 2;
    const float log_period = -std::log(10000.0f);
    std::vector<float> out(t.size() * width);
    for (size_t b = 0; b < t.size(); ++b) {
        const float ts = t[b] * 1000.0f;
        for (size_t k = 0; k < half; ++k) {
            // The frequencies fall from 1 towards 1/10000. With width 4 they are 1 and 0.01, so t
            // = 0.5 gives ts 500 and the row cos 500, cos 5, sin 500, sin 5.
            const float arg = ts * std::exp(float(k) * log_period / float(half));
            out[b * width + k] = std::cos(arg);
            out[b * width + half + k] = std::sin(arg);
        }
    }
    return out;
}

Result<FluxModel::Rotary> FluxModel::rotary_tables(Graph& g, const FluxConfig& c, const HostTensor& ids) {
    // Rotation works on pairs, so an axis with an odd share of the head would leave one value
    // without a partner.
    for (size_t d : c.axes_dim)
        if (d % 2 != 0) return fail(fmt::format(msg::kDimOdd, d));
    const size_t D = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), size_t(0));
    const size_t B = size_t(ids.shape[0]), L = size_t(ids.shape[1]);
    // Whole numbers, the same for every item of the batch: rope by axis.
    bool whole = true;
    // The ids must hold B · L · 3 values, which build checks before calling. Below 2^24 a float
    // holds each whole number exactly, so the later cast to int32_t loses nothing; NaN and
    // infinity fail the test. n % (L · 3) is the same place in the first batch item, and one miss
    // sends the whole call to the tables.
    for (size_t n = 0; n < B * L * 3 && whole; ++n) {
        const float v = ids.values[n];
        whole = std::abs(v) < float(1 << 24) && v == std::nearbyint(v) && v == ids.values[n % (L * 3)];
    }
    if (whole) {
        Rotary r;
        r.by_axes = true;
        r.theta = float(c.theta);
        int first = 0;
        for (size_t axis = 0; axis < c.axes_dim.size(); ++axis) {
            std::vector<int32_t> pos(L);
            bool zero = true;
            // The assignment stands left of && so that it runs for every n. With `zero` first, the
            // short circuit would stop filling pos after the first nonzero id.
            for (size_t n = 0; n < L; ++n) zero = (pos[n] = int32_t(ids.values[n * 3 + axis])) == 0 && zero;
            if (!zero) {
                const int64_t ne[] = {int64_t(L)};
                VX_TRY(p, g.input_i32(ne, pos));
                r.axes.push_back({p, first, int(c.axes_dim[axis])});
            }
            // Advances for skipped axes too, so later ones keep their place in the head: dims 16,
            // 56, 56 start at 0, 16 and 72 even when the first axis is all zeros.
            first += int(c.axes_dim[axis]);
        }
        return r;
    }
    std::vector<float> cos(B * L * D), sin(B * L * D);
    size_t first_pair = 0;
    for (size_t axis = 0; axis < c.axes_dim.size(); ++axis) {
        const size_t d = c.axes_dim[axis];
        for (size_t k = 0; k < d / 2; ++k) {
            // Pair k of an axis turns by id · theta^(−2k/d): the first pair by the id itself,
            // later pairs more slowly.
            const float inv = 1.0f / static_cast<float>(std::pow(double(c.theta), double(2 * k) / double(d)));
            // The first of the pair's two slots in a head. After an axis of 16 dims first_pair is
            // 8, so the next axis begins at j 16.
            const size_t j = 2 * (first_pair + k);
            for (size_t n = 0; n < B * L; ++n) {
                const float angle = ids.values[n * 3 + axis] * inv;
                const float cs = std::cos(angle), sn = std::sin(angle);
                // Both slots share the cosine while the sine changes sign in the first, which is
                // the form rotate multiplies with the swapped pair.
                cos[n * D + j] = cos[n * D + j + 1] = cs;
                sin[n * D + j] = -sn;
                sin[n * D + j + 1] = sn;
            }
        }
        first_pair += d / 2;
    }
    // The 1 stands where x has its heads, so one table is broadcast over all of them.
    const std::vector<int64_t> ne{int64_t(D), 1, int64_t(L), int64_t(B)};
    VX_TRY(ct, g.input_f32(ne, cos));
    VX_TRY(st, g.input_f32(ne, sin));
    Rotary r;
    r.cos = ct;
    r.sin = st;
    return r;
}

// --- loading ------------------------------------------------------------------

Result<FluxModel::MlpEmbedder> FluxModel::load_embedder(const WeightStore& s, size_t in, size_t hidden,
                                                        tensor::Generator* adapters) {
    // All adapters draw from the same generator, so the order of the load calls decides which
    // values each layer gets; moving one changes the adapters loaded after it.
    VX_TRY(a, LoraLinear::load(s.scope("in_layer"), in, hidden, adapters));
    VX_TRY(b, LoraLinear::load(s.scope("out_layer"), hidden, hidden, adapters));
    return MlpEmbedder{std::move(a), std::move(b)};
}

Result<FluxModel::DoubleBlock> FluxModel::load_double(const FluxConfig& c, const WeightStore& s,
                                                      tensor::Generator* adapters) {
    const size_t h = c.hidden_size, mlp = c.mlp_hidden();
    const Shape head{int64_t(c.head_dim())};
    auto stream = [&](const std::string& p) -> Result<Stream> {
        // Six pieces of hidden values: shift, scale and gate for the attention, then the same
        // three for the MLP.
        VX_TRY(mod, LoraLinear::load(s.scope(p + "_mod.lin"), h, 6 * h, adapters));
        const WeightStore attn = s.scope(p + "_attn");
        VX_TRY(qkv, LoraLinear::load(attn.scope("qkv"), h, 3 * h, adapters));
        VX_TRY(qn, attn.get(head, "norm.query_norm.scale"));
        VX_TRY(kn, attn.get(head, "norm.key_norm.scale"));
        VX_TRY(proj, LoraLinear::load(attn.scope("proj"), h, h, adapters));
        VX_TRY(m0, LoraLinear::load(s.scope(p + "_mlp.0"), h, mlp, adapters));
        VX_TRY(m2, LoraLinear::load(s.scope(p + "_mlp.2"), mlp, h, adapters));
        return Stream{{std::move(mod), 6}, {std::move(qkv), std::move(proj), qn, kn}, std::move(m0), std::move(m2)};
    };
    VX_TRY(img, stream("img"));
    VX_TRY(txt, stream("txt"));
    return DoubleBlock{std::move(img), std::move(txt)};
}

Result<FluxModel::SingleBlock> FluxModel::load_single(const FluxConfig& c, const WeightStore& s,
                                                      tensor::Generator* adapters) {
    const size_t h = c.hidden_size, mlp = c.mlp_hidden();
    const Shape head{int64_t(c.head_dim())};
    // One product gives q, k, v and the MLP's input together, 3h + mlp values per token; linear2
    // takes the attention result and the activated MLP part, h + mlp.
    VX_TRY(l1, LoraLinear::load(s.scope("linear1"), h, 3 * h + mlp, adapters));
    VX_TRY(l2, LoraLinear::load(s.scope("linear2"), h + mlp, h, adapters));
    VX_TRY(qn, s.get(head, "norm.query_norm.scale"));
    VX_TRY(kn, s.get(head, "norm.key_norm.scale"));
    VX_TRY(mod, LoraLinear::load(s.scope("modulation.lin"), h, 3 * h, adapters));
    return SingleBlock{std::move(l1), std::move(l2), qn, kn, {std::move(mod), 3}};
}

Result<FluxModel> FluxModel::load(const FluxConfig& c, const WeightStore& store, tensor::Generator* adapters) {
    // The zero test comes first because a remainder by zero is undefined. A whole head size is
    // also what lets heads cut q, k and v into equal pieces.
    if (c.num_heads == 0 || c.hidden_size % c.num_heads != 0) return fail(fmt::format(msg::kHeads, c.hidden_size, c.num_heads));
    // The axes share out one head between them, so their sum must be its full length or the rotary
    // tables would not match the heads.
    if (std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), size_t(0)) != c.head_dim())
        return fail(fmt::format(msg::kAxesSum, fmt::join(c.axes_dim, ", "), c.head_dim()));
    const size_t h = c.hidden_size;
    FluxModel m(c);
    // The layers keep pointers into the weight file, so the model shares its ownership for as long
    // as it lives.
    m.file_ = store.file();
    VX_TRY(img_in, LoraLinear::load(store.scope("img_in"), c.in_channels, h, adapters));
    VX_TRY(txt_in, LoraLinear::load(store.scope("txt_in"), c.context_in_dim, h, adapters));
    m.img_in_ = std::move(img_in);
    m.txt_in_ = std::move(txt_in);
    for (size_t i = 0; i < c.depth; ++i) {
        VX_TRY(b, load_double(c, store.scope(fmt::format("double_blocks.{}", i)), adapters));
        m.double_blocks_.push_back(std::move(b));
    }
    for (size_t i = 0; i < c.depth_single_blocks; ++i) {
        VX_TRY(b, load_single(c, store.scope(fmt::format("single_blocks.{}", i)), adapters));
        m.single_blocks_.push_back(std::move(b));
    }
    VX_TRY(time_in, load_embedder(store.scope("time_in"), kTimeWidth, h, adapters));
    VX_TRY(vector_in, load_embedder(store.scope("vector_in"), c.vec_in_dim, h, adapters));
    m.time_in_ = std::move(time_in);
    m.vector_in_ = std::move(vector_in);
    // Without this embedder build ignores any guidance values it is given.
    if (c.guidance_embed) {
        VX_TRY(guidance_in, load_embedder(store.scope("guidance_in"), kTimeWidth, h, adapters));
        m.guidance_in_ = std::move(guidance_in);
    }
    VX_TRY(linear, LoraLinear::load(store.scope("final_layer.linear"), h, c.in_channels, adapters));
    VX_TRY(ada, LoraLinear::load(store.scope("final_layer.adaLN_modulation.1"), h, 2 * h, adapters));
    m.final_linear_ = std::move(linear);
    m.final_ada_ = std::move(ada);
    return m;
}

// --- the call -----------------------------------------------------------------

namespace {

// Turns the conditioning vector into ModOut triples: SiLU, the linear layer, then views of its
// output. Parts 6 gives two triples and parts 3 gives one, each in the order shift, scale, gate.
Result<std::vector<ModOut>> modulate(Graph& g, const FluxModel::Modulation& m, ggml_tensor* vec, ggml_tensor* one,
                                     size_t hidden) {
    VX_TRY(act, g.unary(vec, GGML_UNARY_OP_SILU));
    VX_TRY(out, m.lin.forward(g, act));
    // Checked before slicing, because the views below would otherwise reach past the output. The
    // text lists the pieces that a cut by hidden would give: with hidden 4 and length 10 they are
    // 4, 4 and 2 long.
    if (out->ne[0] != int64_t(m.parts * hidden)) {
        std::vector<std::string> pieces;
        for (int64_t at = 0; at < out->ne[0]; at += int64_t(hidden))
            pieces.push_back(tensor::shape_text(Shape{out->ne[1], 1, std::min<int64_t>(int64_t(hidden), out->ne[0] - at)}));
        return fail(fmt::format(msg::kChunkLen, fmt::format("[{}]", fmt::join(pieces, ", "))));
    }
    std::vector<ModOut> parts;
    for (size_t p = 0; p < m.parts; p += 3) {
        VX_TRY(shift, piece(g, out, hidden, p));
        VX_TRY(scale, piece(g, out, hidden, p + 1));
        VX_TRY(gate, piece(g, out, hidden, p + 2));
        // Adding 1 here lets scale_shift apply x · (1 + scale) + shift with one product and one
        // sum, and the result is shared by all tokens.
        VX_TRY(scale1, g.add(scale, one));
        parts.push_back({shift, scale1, gate});
    }
    return parts;
}

// x + gate · f
Result<ggml_tensor*> gated(Graph& g, ggml_tensor* x, ggml_tensor* f, const ModOut& m) {
    // A gate of 0 leaves x as it was, so the branch f then adds nothing.
    VX_TRY(y, g.mul(f, m.gate));
    return g.add(x, y);
}

}  // namespace

Result<ggml_tensor*> FluxModel::embed(Graph& g, const MlpEmbedder& e, ggml_tensor* x) const {
    VX_TRY(a, e.in_layer.forward(g, x));
    VX_TRY(s, g.unary(a, GGML_UNARY_OP_SILU));
    return e.out_layer.forward(g, s);
}

// The two streams have their own weights and modulation but attend over one joined token sequence.
// Each is normalised and projected apart, q, k and v are joined text first, and the attention
// result is cut at nt so each stream finishes with its own projection and MLP.
Result<std::pair<ggml_tensor*, ggml_tensor*>> FluxModel::double_block(Graph& g, const DoubleBlock& b, ggml_tensor* img,
                                                                     ggml_tensor* txt, ggml_tensor* vec,
                                                                     const Rotary& pe) const {
    const size_t h = config_.hidden_size;
    auto one_r = g.input_f32(std::vector<int64_t>{1}, std::vector<float>{1.0f});
    if (!one_r) return std::unexpected(one_r.error());
    VX_TRY(im, modulate(g, b.img.mod, vec, *one_r, h));
    VX_TRY(tm, modulate(g, b.txt.mod, vec, *one_r, h));
    auto stream_qkv = [&](const Stream& s, ggml_tensor* x, const ModOut& m) -> Result<Qkv> {
        VX_TRY(n, norm_modulated(g, x, m));
        VX_TRY(p, s.attn.qkv.forward(g, n));
        return project(g, p, config_, s.attn.query_norm, s.attn.key_norm);
    };
    VX_TRY(iq, stream_qkv(b.img, img, im[0]));
    VX_TRY(tq, stream_qkv(b.txt, txt, tm[0]));
    // Axis 2 holds the tokens in [D, H, L, B]. The text must come first to match the position ids
    // and the slices taken below.
    VX_TRY(q, join(g, tq.q, iq.q, 2));
    VX_TRY(k, join(g, tq.k, iq.k, 2));
    VX_TRY(v, join(g, tq.v, iq.v, 2));
    VX_TRY(attn, attention(g, q, k, v, pe));
    const int64_t nt = txt->ne[1], ni = img->ne[1];
    // Two residual steps: the attention result with triple 0, then the MLP with triple 1, whose
    // norm reads x1, the stream already updated by attention.
    auto finish = [&](const Stream& s, ggml_tensor* x, ggml_tensor* a, const std::vector<ModOut>& m) -> Result<ggml_tensor*> {
        VX_TRY(p, s.attn.proj.forward(g, a));
        VX_TRY(x1, gated(g, x, p, m[0]));
        VX_TRY(n, norm_modulated(g, x1, m[1]));
        VX_TRY(h0, s.mlp0.forward(g, n));
        VX_TRY(act, g.unary(h0, GGML_UNARY_OP_GELU));
        VX_TRY(h2, s.mlp2.forward(g, act));
        return gated(g, x1, h2, m[1]);
    };
    VX_TRY(ta, tokens(g, attn, 0, nt));
    VX_TRY(ia, tokens(g, attn, nt, ni));
    VX_TRY(img2, finish(b.img, img, ia, im));
    VX_TRY(txt2, finish(b.txt, txt, ta, tm));
    // The image comes first in the pair although the text comes first in the joined tokens; build
    // unpacks it in this order.
    return std::pair{img2, txt2};
}

// Attention and MLP run side by side on the same normalised tokens, unlike the double block where
// the MLP follows the attention. One modulation triple serves both, and a single gated sum adds
// their combined output to x.
Result<ggml_tensor*> FluxModel::single_block(Graph& g, const SingleBlock& b, ggml_tensor* x, ggml_tensor* vec,
                                             const Rotary& pe) const {
    const size_t h = config_.hidden_size;
    auto one_r = g.input_f32(std::vector<int64_t>{1}, std::vector<float>{1.0f});
    if (!one_r) return std::unexpected(one_r.error());
    VX_TRY(m, modulate(g, b.modulation, vec, *one_r, h));
    VX_TRY(n, norm_modulated(g, x, m[0]));
    VX_TRY(p, b.linear1.forward(g, n));
    VX_TRY(qkv, project(g, p, config_, b.query_norm, b.key_norm));
    VX_TRY(attn, attention(g, qkv.q, qkv.k, qkv.v, pe));
    // The MLP's input lies behind q, k and v in the same row, so the view starts 3h floats in and
    // keeps p's row stride.
    VX_TRY(mlp, g.view(p, {int64_t(config_.mlp_hidden()), p->ne[1], p->ne[2]}, {p->nb[1], p->nb[2]},
                       3 * h * sizeof(float)));
    VX_TRY(act, g.unary(mlp, GGML_UNARY_OP_GELU));
    // Passing the two parts separately saves a joined copy of h + mlp values per token when
    // linear2 has no active adapter.
    VX_TRY(out, b.linear2.forward_pair(g, attn, act));
    return gated(g, x, out, m[0]);
}

// Adds the whole call to g without computing anything. Shapes are checked first because the code
// below indexes the host tensors by them. After the embedders come the double blocks, the joined
// single blocks and the final modulated projection of the image tokens.
Result<ggml_tensor*> FluxModel::build(Graph& g, const ModelInputs& in) const {
    const FluxConfig& c = config_;
    if (in.txt.shape.size() != 3) return fail(fmt::format(msg::kTxtShape, tensor::shape_text(in.txt.shape)));
    if (in.img.shape.size() != 3) return fail(fmt::format(msg::kImgShape, tensor::shape_text(in.img.shape)));
    if (in.txt.shape[0] != in.img.shape[0]) return fail(fmt::format(msg::kBatches, in.txt.shape[0], in.img.shape[0]));
    auto ids_fit = [](const HostTensor& ids, const HostTensor& t) {
        // The value count is tested as well as the shape, since the copy of the ids below walks
        // the values with iterators and has no check of its own.
        return ids.shape.size() == 3 && ids.shape[0] == t.shape[0] && ids.shape[1] == t.shape[1] && ids.shape[2] == 3 &&
               ids.values.size() == size_t(ids.shape[0] * ids.shape[1] * 3);
    };
    for (auto [ids, t] : {std::pair{&in.txt_ids, &in.txt}, std::pair{&in.img_ids, &in.img}})
        if (!ids_fit(*ids, *t))
            return fail(fmt::format(msg::kIdsShape, tensor::shape_text(ids->shape), tensor::shape_text(t->shape)));
    if (in.timesteps.empty()) return fail(fmt::format(msg::kVectorShape, "timesteps", "[0]"));

    // Position ids, text first, and their rotary tables.
    const int64_t B = in.img.shape[0], nt = in.txt.shape[1], ni = in.img.shape[1];
    HostTensor ids{{B, nt + ni, 3}, {}};
    ids.values.reserve(size_t(B * (nt + ni) * 3));
    for (int64_t b = 0; b < B; ++b) {
        // Each batch item gets its text ids, then its image ids. With nt 2 and ni 3 that is 6
        // values, then 9, before the next item starts.
        auto part = [&](const HostTensor& t, int64_t n) {
            ids.values.insert(ids.values.end(), t.values.begin() + b * n * 3, t.values.begin() + (b + 1) * n * 3);
        };
        part(in.txt_ids, nt);
        part(in.img_ids, ni);
    }
    VX_TRY(pe, rotary_tables(g, c, ids));

    VX_TRY(txt0, input(g, in.txt));
    VX_TRY(img0, input(g, in.img));
    VX_TRY(txt, txt_in_.forward(g, txt0));
    VX_TRY(img, img_in_.forward(g, img0));

    auto embedded = [&](std::span<const float> t) -> Result<ggml_tensor*> {
        VX_TRY(te, timestep_embedding(t, kTimeWidth));
        return g.input_f32(std::vector<int64_t>{int64_t(kTimeWidth), int64_t(t.size())}, te);
    };
    VX_TRY(te, embedded(in.timesteps));
    VX_TRY(vec0, embed(g, time_in_, te));
    ggml_tensor* vec = vec0;
    if (!in.guidance.empty() && guidance_in_) {
        VX_TRY(ge, embedded(in.guidance));
        VX_TRY(gv, embed(g, *guidance_in_, ge));
        // Timesteps, guidance and y may each have one entry or one per batch item, so either side
        // of a sum can be the one repeated.
        VX_TRY(sum, add_either(g, vec, gv));
        vec = sum;
    }
    VX_TRY(y, input(g, in.y));
    VX_TRY(yv, embed(g, vector_in_, y));
    VX_TRY(vec1, add_either(g, vec, yv));
    vec = vec1;

    // A weight of 0 skips the identity path whole: no input is made, the hook is not called and
    // may even be empty.
    const bool use_id = in.identity && in.identity->weight != 0.0f;
    ggml_tensor* id = nullptr;
    if (use_id) {
        if (!in.identity->hook) return fail(std::string(msg::kHookMissing));
        VX_TRY(id_t, input(g, in.identity->embedding));
        g.output(id_t);  // allocated even when the hook leaves it unused
        id = id_t;
    }
    size_t k = 0;
    // k counts calls across both block loops, so the single blocks go on from the number the
    // double blocks reached. It rises after the shape check, which lets the error name the point
    // that failed. The hook's result is a change to add, scaled by the weight, not a replacement
    // for x.
    auto hook = [&](ggml_tensor* x) -> Result<ggml_tensor*> {
        VX_TRY(r, in.identity->hook(g, k, id, x));
        if (tensor::shape_of(r) != tensor::shape_of(x) || r->type != x->type)
            return fail(fmt::format(msg::kHookShape, k, tensor::shape_text(tensor::shape_of(r)),
                                    tensor::shape_text(tensor::shape_of(x))));
        ++k;
        VX_TRY(scaled, g.scale(r, in.identity->weight));
        return g.add(x, scaled);
    };

    for (size_t i = 0; i < double_blocks_.size(); ++i) {
        VX_TRY(out, double_block(g, double_blocks_[i], img, txt, vec, pe));
        img = out.first;
        txt = out.second;
        // The test uses the block index from 0, so the first block is hooked and then every second
        // one. Only the image stream changes; the text reaches the next block untouched.
        if (use_id && i % kDoubleHookEvery == 0) {
            VX_TRY(hooked, hook(img));
            img = hooked;
        }
    }
    // From here on text and image are one sequence [hidden, nt + ni, B], with the image starting
    // at token nt.
    VX_TRY(x0, join(g, txt, img, 1));
    ggml_tensor* x = x0;
    for (size_t i = 0; i < single_blocks_.size(); ++i) {
        VX_TRY(out, single_block(g, single_blocks_[i], x, vec, pe));
        x = out;
        if (use_id && i % kSingleHookEvery == 0) {
            VX_TRY(t_part, tokens(g, x, 0, nt));
            VX_TRY(i_view, tokens(g, x, nt, ni));
            VX_TRY(i_part, g.cont(i_view));  // the hook gets whole tensors, never a strided view
            VX_TRY(hooked, hook(i_part));
            // The hook changes the image tokens alone, so the text part is put back in front to
            // restore the order the next block expects.
            VX_TRY(joined, join(g, t_part, hooked, 1));
            x = joined;
        }
    }

    // The text tokens have served as context and are dropped; the prediction covers the image
    // tokens alone.
    VX_TRY(img_out, tokens(g, x, nt, ni));
    VX_TRY(act, g.unary(vec, GGML_UNARY_OP_SILU));
    VX_TRY(ada, final_ada_.forward(g, act));
    // Two pieces, shift then scale, within the 2 · hidden values that load fixed for this layer.
    VX_TRY(shift, piece(g, ada, c.hidden_size, 0));
    VX_TRY(scale, piece(g, ada, c.hidden_size, 1));
    auto one_r = g.input_f32(std::vector<int64_t>{1}, std::vector<float>{1.0f});
    if (!one_r) return std::unexpected(one_r.error());
    VX_TRY(scale1, g.add(scale, *one_r));
    VX_TRY(n, norm_modulated(g, img_out, ModOut{shift, scale1, nullptr}));
    return final_linear_.forward(g, n);
}

Result<HostTensor> FluxModel::forward(tensor::Runner& runner, const ModelInputs& in, std::stop_token stop) const {
    tensor::GraphParams params = runner.graph_params();
    params.max_nodes = 65536;  // 57 blocks of about 60 nodes, more where products are split
    Graph g(params);
    VX_TRY(out, build(g, in));
    // Marked as an output so that the allocator does not reuse its memory before read_f32 copies
    // the values out.
    g.output(out);
    // A stop request or a failed computation returns here, before anything is read from the graph.
    if (auto ok = runner.compute(g, std::move(stop)); !ok) return std::unexpected(ok.error());
    VX_TRY(values, tensor::read_f32(out));
    // The axes are named in reverse to give [B, N_img, in_channels]; the values already lie in
    // that order.
    return HostTensor{{out->ne[2], out->ne[1], out->ne[0]}, std::move(values)};
}

}  // namespace vx::plugins::image::flux
