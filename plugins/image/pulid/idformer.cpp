// The identity encoder and cross-attention modules of idformer.h: loading in
// the checkpoint's order with every shape checked and matrices brought to the
// wanted dtype once, the perceiver attention (queries and keys each scaled by
// d^(−1/4)), the mapping networks and the encoder's one graph.
#include "vx/image_pulid/idformer.h"

#include <fmt/format.h>

#include <cmath>

#include "layers.h"
#include "vx/image_pulid/pulid_messages.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::plugins::image::pulid {

using tensor::Graph;
using tensor::Shape;
using tensor::WeightStore;

// Applied to queries and keys alike, the factor enters their product twice and gives the usual
// 1/√d. For 64 it is about 0.354, whose square is 1/8.
float attention_scale(int64_t dim_head) { return float(std::pow(double(dim_head), -0.25)); }

namespace {

// The tensor under `name` with exactly `shape`, its matrices in `dtype`:
// widened by the weight file, or converted into the arena.
Result<ggml_tensor*> fetch(const WeightStore& s, const Shape& shape, std::string_view name, ggml_type dtype,
                           TensorArena& arena) {
    // Shapes are written outermost dimension first, as in the checkpoint, which is the reverse of
    // ggml's ne. A wrong shape or a missing name ends the load here.
    VX_TRY(t, s.get(shape, name));
    if (shape.size() == 1 || t->type == dtype) return t;  // vectors come as F32
    // find() can be dereferenced because get() has already succeeded for this name.
    if (dtype == GGML_TYPE_F32 && (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16))
        return s.file()->tensor(*s.file()->find(s.full_name(name)), true);
    VX_TRY(values, tensor::read_f32(t));
    // A converted tensor belongs to the arena, so whoever keeps the pointer must keep the arena as
    // well.
    return arena.make(s.full_name(name), dtype, shape, values);
}

// kv is the width of the tokens that give keys and values, query the width of those that ask, and
// inner is heads times head width. The encoder passes the same width for both, the cross-attention
// modules two separate ones.
Result<PerceiverAttention> load_perceiver(const WeightStore& s, int64_t query, int64_t kv, int64_t inner, ggml_type dtype,
                                        TensorArena& arena) {
    VX_TRY(n1w, fetch(s, {kv}, "norm1.weight", dtype, arena));
    VX_TRY(n1b, fetch(s, {kv}, "norm1.bias", dtype, arena));
    VX_TRY(n2w, fetch(s, {query}, "norm2.weight", dtype, arena));
    VX_TRY(n2b, fetch(s, {query}, "norm2.bias", dtype, arena));
    VX_TRY(q, fetch(s, {inner, query}, "to_q.weight", dtype, arena));
    // Keys and values come from a single matrix, hence twice the inner width; kv_heads cuts its
    // product apart again.
    VX_TRY(kvw, fetch(s, {2 * inner, kv}, "to_kv.weight", dtype, arena));
    VX_TRY(out, fetch(s, {query, inner}, "to_out.weight", dtype, arena));
    return PerceiverAttention{n1w, n1b, n2w, n2b, q, kvw, out};
}

// kv [2·inner, M, B] into its key and value halves, each split into heads.
Result<std::pair<ggml_tensor*, ggml_tensor*>> kv_heads(Graph& g, ggml_tensor* kv, int64_t heads) {
    const int64_t inner = kv->ne[0] / 2;
    // Both halves are views into kv with its row strides kept, so nothing is copied. The value
    // half starts inner elements into each row: for inner = 1024 in F32 that is byte 4096.
    VX_TRY(k, g.view(kv, {inner, kv->ne[1], kv->ne[2]}, {kv->nb[1], kv->nb[2]}, 0));
    VX_TRY(v, g.view(kv, {inner, kv->ne[1], kv->ne[2]}, {kv->nb[1], kv->nb[2]}, size_t(inner) * kv->nb[0]));
    VX_TRY(kh, tensor::split_heads(g, k, heads));
    VX_TRY(vh, tensor::split_heads(g, v, heads));
    return std::pair{kh, vh};
}

// Queries and keys each times d^(−1/4), softmax, values; heads merged.
Result<ggml_tensor*> attention_core(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
    // The heads are already split, so ne[0] is the width of one head and not the inner width.
    // Scaling both factors before the product keeps its intermediate values smaller than dividing
    // afterwards.
    const float s = attention_scale(q->ne[0]);
    VX_TRY(qs, g.scale(q, s));
    VX_TRY(ks, g.scale(k, s));
    VX_TRY(o, tensor::attention(g, qs, ks, v, 1.0f));
    return tensor::merge_heads(g, o);
}

// One encoder layer's attention: the context and the latents both give keys
// and values, the latents alone the queries.
Result<ggml_tensor*> perceiver(Graph& g, const PerceiverAttention& w, ggml_tensor* ctx, ggml_tensor* lat, int64_t heads,
                               float eps) {
    // Each side has its own norm: norm1 for the context, norm2 for the latents. The residual is
    // left to the caller.
    VX_TRY(xn, tensor::layer_norm(g, ctx, w.norm1_w, w.norm1_b, eps));
    VX_TRY(ln, tensor::layer_norm(g, lat, w.norm2_w, w.norm2_b, eps));
    VX_TRY(q, g.mul_mat(w.to_q, ln));
    // Joined along the token dimension. With M context tokens and N latents there are M + N keys
    // but N queries, so the result again has N tokens and can be added to the latents.
    VX_TRY(both, g.concat(xn, ln, 1));
    VX_TRY(kv, g.mul_mat(w.to_kv, both));
    VX_TRY(qh, tensor::split_heads(g, q, heads));
    VX_TRY(kvh, kv_heads(g, kv, heads));
    VX_TRY(o, attention_core(g, qh, kvh.first, kvh.second));
    return g.mul_mat(w.to_out, o);
}

Result<ggml_tensor*> host_input(Graph& g, const HostTensor& t) {
    // ggml puts the innermost dimension first, so a shape of {1, T, W} becomes ne = {W, T, 1}; the
    // values keep their order.
    std::vector<int64_t> ne(t.shape.rbegin(), t.shape.rend());
    return g.input_f32(ne, t.values);
}

}  // namespace

// ---- IDFormer -------------------------------------------------------------------

Result<IDFormer::MappingMlp> IDFormer::load_mapping(IDFormer& f, const WeightStore& s, int64_t in, int64_t out) {
    const int64_t W = f.config_.width;
    const ggml_type t = GGML_TYPE_F32;
    TensorArena& a = *f.arena_;
    // The gaps in the numbering, 2 and 5, are the activations, which have no weights; mapping()
    // applies a leaky ReLU at those places.
    VX_TRY(w0, fetch(s, {W, in}, "0.weight", t, a));
    VX_TRY(b0, fetch(s, {W}, "0.bias", t, a));
    VX_TRY(n1w, fetch(s, {W}, "1.weight", t, a));
    VX_TRY(n1b, fetch(s, {W}, "1.bias", t, a));
    VX_TRY(w3, fetch(s, {W, W}, "3.weight", t, a));
    VX_TRY(b3, fetch(s, {W}, "3.bias", t, a));
    VX_TRY(n4w, fetch(s, {W}, "4.weight", t, a));
    VX_TRY(n4b, fetch(s, {W}, "4.bias", t, a));
    VX_TRY(w6, fetch(s, {out, W}, "6.weight", t, a));
    VX_TRY(b6, fetch(s, {out}, "6.bias", t, a));
    return MappingMlp{w0, b0, n1w, n1b, w3, b3, n4w, n4b, w6, b6};
}

Result<IDFormer> IDFormer::load(const WeightStore& s, const IdFormerConfig& c) {
    IDFormer f;
    // The configuration and the arena must be set before load_mapping is called, since it reads
    // both from f. The file and the arena are held because the layers store bare tensor pointers
    // into them.
    f.config_ = c;
    f.file_ = s.file();
    f.arena_ = std::make_shared<TensorArena>();
    const int64_t W = c.width, inner = c.heads * c.dim_head;
    const ggml_type t = GGML_TYPE_F32;
    VX_TRY(lat, fetch(s, {1, c.queries, W}, "latents", t, *f.arena_));
    VX_TRY(proj, fetch(s, {W, c.out}, "proj_out", t, *f.arena_));
    f.latents_ = lat, f.proj_out_ = proj;
    for (size_t k = 0; k < c.layers; ++k) {
        const WeightStore layer = s.scope(fmt::format("layers.{}", k));
        VX_TRY(attn, load_perceiver(layer.scope("0"), W, W, inner, t, *f.arena_));
        // Feed-forward part: norm at 0, widening matrix at 1, narrowing matrix at 3. Entry 2 is
        // the GELU of forward() and has no weights.
        const WeightStore ff = layer.scope("1");
        VX_TRY(lw, fetch(ff, {W}, "0.weight", t, *f.arena_));
        VX_TRY(lb, fetch(ff, {W}, "0.bias", t, *f.arena_));
        VX_TRY(up, fetch(ff, {c.ff, W}, "1.weight", t, *f.arena_));
        VX_TRY(down, fetch(ff, {W, c.ff}, "3.weight", t, *f.arena_));
        f.layers_.push_back(Layer{attn, {lw, lb, up, down}});
    }
    for (size_t i = 0; i < c.maps; ++i) {
        VX_TRY(m, load_mapping(f, s.scope(fmt::format("mapping_{}", i)), W, W));
        f.maps_.push_back(m);
    }
    // The output is id_tokens vectors of width W laid end to end, which forward() reshapes into
    // separate tokens.
    VX_TRY(idm, load_mapping(f, s.scope("id_embedding_mapping"), c.id_width, c.id_tokens * W));
    f.id_map_ = idm;
    return f;
}

// Works along the innermost dimension, so the same code maps the single identity vector and a
// whole sequence of hidden tokens.
Result<ggml_tensor*> IDFormer::mapping(Graph& g, const MappingMlp& m, ggml_tensor* x) const {
    const float eps = config_.eps;
    VX_TRY(a, tensor::linear(g, m.w0, m.b0, x));
    VX_TRY(an, tensor::layer_norm(g, a, m.n1w, m.n1b, eps));
    VX_TRY(ar, detail::leaky_relu(g, an, 0.01f));
    VX_TRY(b, tensor::linear(g, m.w3, m.b3, ar));
    VX_TRY(bn, tensor::layer_norm(g, b, m.n4w, m.n4b, eps));
    VX_TRY(br, detail::leaky_relu(g, bn, 0.01f));
    return tensor::linear(g, m.w6, m.b6, br);
}

Result<HostTensor> IDFormer::forward(tensor::Runner& runner, const HostTensor& identity,
                                     std::span<const HostTensor> hidden, std::stop_token stop) const {
    const IdFormerConfig& c = config_;
    const int64_t W = c.width;
    auto bad = [](std::string_view what, const Shape& got, const Shape& want) {
        return std::unexpected(fmt::format(tensor::msg::kOpFailed, "idformer",
                                           fmt::format(tensor::msg::kShapeMismatch, what, tensor::shape_text(want),
                                                       tensor::shape_text(got))));
    };
    // The value count is checked besides the shape because the two are separate fields of
    // HostTensor and could disagree.
    if (identity.shape != Shape{1, c.id_width} || identity.values.size() != size_t(c.id_width))
        return bad("the identity vector", identity.shape, {1, c.id_width});
    // Surplus hidden states are accepted and ignored; the first c.maps are used.
    if (hidden.size() < c.maps)
        return std::unexpected(fmt::format(tensor::msg::kOpFailed, "idformer",
                                           fmt::format(msg::kHiddenCount, hidden.size(), c.maps)));
    // The token count may differ from one hidden state to the next, but the batch must be 1 and
    // the width W.
    for (size_t i = 0; i < c.maps; ++i) {
        const HostTensor& h = hidden[i];
        if (h.shape.size() != 3 || h.shape[0] != 1 || h.shape[1] < 1 || h.shape[2] != W ||
            h.values.size() != size_t(h.shape[1] * W))
            return bad("a hidden state", h.shape, {1, h.shape.size() == 3 ? h.shape[1] : 1, W});
    }
    Graph g(runner.graph_params());
    VX_TRY(id_in, host_input(g, identity));  // [id_width, 1]
    VX_TRY(idm, mapping(g, id_map_, id_in));
    VX_TRY(x, g.reshape(idm, {W, c.id_tokens}));
    VX_TRY(lat0, g.reshape(latents_, {W, c.queries}));
    // The learned latents come first and the identity tokens after them. The view taken after the
    // loop depends on this order.
    VX_TRY(lat1, g.concat(lat0, x, 1));
    ggml_tensor* lat = lat1;
    for (size_t i = 0; i < c.maps; ++i) {
        VX_TRY(h_in, host_input(g, hidden[i]));
        VX_TRY(h2, g.reshape(h_in, {W, hidden[i].shape[1]}));
        VX_TRY(v, mapping(g, maps_[i], h2));
        // The identity tokens are put in front of every mapped hidden state, so each pair of
        // layers sees them in its context too.
        VX_TRY(ctx, g.concat(x, v, 1));
        // Each hidden state feeds two consecutive layers: number 2 serves layers 4 and 5. The
        // second bound stops the loop when there are fewer layers than twice the maps.
        for (size_t k = 2 * i; k < 2 * i + 2 && k < layers_.size(); ++k) {
            const Layer& l = layers_[k];
            VX_TRY(a, perceiver(g, l.attn, ctx, lat, c.heads, c.eps));
            // Attention and feed-forward each add to their input, so lat keeps its shape from
            // layer to layer.
            VX_TRY(la, g.add(lat, a));
            VX_TRY(fn, tensor::layer_norm(g, la, l.ff.ln_w, l.ff.ln_b, c.eps));
            VX_TRY(up, g.mul_mat(l.ff.up, fn));
            VX_TRY(act, detail::gelu_tanh(g, up));
            VX_TRY(down, g.mul_mat(l.ff.down, act));
            VX_TRY(lf, g.add(la, down));
            lat = lf;
        }
    }
    // Keeps the first c.queries tokens and drops the identity tokens appended above, which have
    // done their work inside the layers.
    VX_TRY(first_v, g.view(lat, {W, c.queries}, {lat->nb[1]}, 0));
    VX_TRY(first, g.cont(first_v));
    // The matrix is stored as {W, out}, so its ne starts with out, while mul_mat needs W first on
    // both sides. The cont is required because ggml refuses a transposed left operand.
    VX_TRY(pt, g.permute(proj_out_, 1, 0, 2, 3));  // [W, out]
    VX_TRY(proj, g.cont(pt));
    VX_TRY(out, g.mul_mat(proj, first));  // [out, queries]
    // Marked before the graph is computed, so that the result can still be read afterwards.
    g.output(out);
    VX_TRY_VOID(runner.compute(g, stop));
    VX_TRY(values, tensor::read_f32(out));
    return HostTensor{{1, c.queries, c.out}, std::move(values)};
}

// ---- cross-attention ----------------------------------------------------------------

Result<std::vector<IdCrossAttention>> IdCrossAttention::load_all(const WeightStore& s, ggml_type dtype,
                                                                 const IdCrossConfig& c) {
    // Other types are refused before any tensor is read.
    if (dtype != GGML_TYPE_F32 && dtype != GGML_TYPE_BF16)
        return std::unexpected(fmt::format(tensor::msg::kType, "a module", tensor::type_text(dtype), "F32 or BF16"));
    // One arena serves the whole set. Each module shares ownership of it and of the file, so a
    // module stays usable after the others are gone.
    auto arena = std::make_shared<TensorArena>();
    std::vector<IdCrossAttention> out;
    for (size_t i = 0; i < c.modules; ++i) {
        IdCrossAttention m;
        m.config_ = c;
        m.dtype_ = dtype;
        // Modules are named by their bare index below the store's scope. The first failure
        // discards those already loaded.
        VX_TRY(w, load_perceiver(s.scope(std::to_string(i)), c.query, c.kv, c.heads * c.dim_head, dtype, *arena));
        m.w_ = w;
        m.file_ = s.file();
        m.arena_ = arena;
        out.push_back(std::move(m));
    }
    return out;
}

// The image tokens ask and the identity tokens alone give keys and values, unlike in perceiver(),
// where the latents join the keys. The result has one token per image token and is returned
// without a residual.
Result<ggml_tensor*> IdCrossAttention::forward(Graph& g, ggml_tensor* id, ggml_tensor* img) const {
    // Inputs take the weights' precision first, as the module computes in it.
    auto to_dtype = [&](ggml_tensor* t) -> Result<ggml_tensor*> {
        if (dtype_ == GGML_TYPE_F32) return t->type == GGML_TYPE_F32 ? Result<ggml_tensor*>(t) : g.cast(t, GGML_TYPE_F32);
        // The trip through BF16 and back rounds the values to what that type can hold, while the
        // graph goes on in F32: 1.01 becomes 1.0078125. An input already in BF16 is just widened.
        VX_TRY(low, t->type == dtype_ ? Result<ggml_tensor*>(t) : g.cast(t, dtype_));
        return g.cast(low, GGML_TYPE_F32);
    };
    VX_TRY(id32, to_dtype(id));
    VX_TRY(img32, to_dtype(img));
    VX_TRY(idn, tensor::layer_norm(g, id32, w_.norm1_w, w_.norm1_b, config_.eps));
    VX_TRY(imgn, tensor::layer_norm(g, img32, w_.norm2_w, w_.norm2_b, config_.eps));
    VX_TRY(q, g.mul_mat(w_.to_q, imgn));
    VX_TRY(qh, tensor::split_heads(g, q, config_.heads));
    VX_TRY(kv, g.mul_mat(w_.to_kv, idn));
    VX_TRY(kvh, kv_heads(g, kv, config_.heads));
    VX_TRY(o, attention_core(g, qh, kvh.first, kvh.second));
    return g.mul_mat(w_.to_out, o);
}

}  // namespace vx::plugins::image::pulid
