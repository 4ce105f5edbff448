// The Qwen2 decoder of vx/plugins/cosyvoice/qwen2.h: loading its 289 tensors,
// the key/value cache, and one forward step built as one ggml graph (the
// rotary angles are ggml's, from the positions; the cache is written with
// set_rows and read back through views of that write). A one-row step reads
// a window of the cache rounded up past its length, the rest masked off, so
// that its graph serves the following steps too: they only set new inputs.
#include "vx/plugins/cosyvoice/qwen2.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "failures.h"
#include "qwen2/layers.h"
#include "vx/log.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/tensor/cpu.h"

namespace vx::plugins::cosyvoice {
namespace {

using tensor::Graph;
using tensor::WeightStore;

// Lookups in order until the first failure, which is kept; later ones are skipped.
struct Lookup {
    Result<void> status;
    ggml_tensor* get(const WeightStore& store, const Shape& shape, std::string_view name) {
        if (!status) return nullptr;
        auto t = weight_f32(store, shape, name);
        if (!t) status = fail(t.error());
        return t ? *t : nullptr;
    }
};

int64_t i64(uint64_t v) { return static_cast<int64_t>(v); }

// a itself when it is contiguous already, else a contiguous copy.
Result<ggml_tensor*> contiguous(Graph& g, ggml_tensor* a) {
    if (ggml_is_contiguous(a)) return a;
    return g.cont(a);
}

// One layer over h [hidden, n]; positions I32 [n], rows I32 [n] (the same
// values: offset .. offset + n - 1), value_places I32 [n · hd · nkv] (the
// places of v's values in the transposed cache), mask F32 [n, n] or null.
// With last_row_only every row's key and value still go into the cache, but
// only the last row goes on past them: [hidden, 1].
Result<ggml_tensor*> layer_forward(Graph& g, const Qwen2Config& c, const Qwen2Layer& w, ggml_tensor* kc,
                                   ggml_tensor* vc, ggml_tensor* h, ggml_tensor* positions, ggml_tensor* rows,
                                   ggml_tensor* value_places, ggml_tensor* mask, int64_t total,
                                   bool last_row_only = false) {
    const int64_t n = h->ne[1], hd = i64(c.head_dim), nh = i64(c.num_attention_heads), nkv = i64(c.num_key_value_heads);
    VX_TRY(a, tensor::rms_norm(g, h, w.input_layernorm_weight, static_cast<float>(c.rms_norm_eps)));
    VX_TRY(q0, linear(g, w.q_proj_weight, w.q_proj_bias, a));
    VX_TRY(k0, linear(g, w.k_proj_weight, w.k_proj_bias, a));
    VX_TRY(v0, linear(g, w.v_proj_weight, w.v_proj_bias, a));
    VX_TRY(q1, g.reshape(q0, {hd, nh, n}));
    VX_TRY(k1, g.reshape(k0, {hd, nkv, n}));
    const float theta = static_cast<float>(c.rope_theta);
    VX_TRY(q2, g.rope_ext(q1, positions, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, theta));
    VX_TRY(k2, g.rope_ext(k1, positions, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, theta));
    ggml_tensor *queries = q2, *residual = h;
    if (last_row_only && n > 1) {
        // The last query sees every key: no mask.
        VX_TRY(ql, g.view(q2, {hd, nh, 1}, {q2->nb[1], q2->nb[2]}, size_t(n - 1) * q2->nb[2]));
        VX_TRY(hl, g.view(h, {h->ne[0], 1}, {h->nb[1]}, size_t(n - 1) * h->nb[1]));
        queries = ql, residual = hl, mask = nullptr;
    }
    const int64_t nq = queries->ne[2];

    // Heads outermost, positions as rows: [hd, n, heads]. One row (a decode
    // step) is that already; more rows are copied so the product runs tiled.
    VX_TRY(q3, g.permute(queries, 0, 2, 1, 3));
    VX_TRY(q, contiguous(g, q3));
    VX_TRY(k, g.permute(k2, 0, 2, 1, 3));
    VX_TRY(kw, g.set_rows(kc, k, rows));
    // Values go into the cache transposed, [total, hd, nkv], as the product
    // with the scores wants them: one value a row of the flattened cache.
    VX_TRY(v1, g.reshape(v0, {1, hd * nkv * n}));
    VX_TRY(vflat, g.reshape(vc, {1, ggml_nelements(vc)}));
    VX_TRY(vw, g.set_rows(vflat, v1, value_places));
    // The filled prefix, read through the writes so that they come first.
    VX_TRY(keys, g.view(kw, {hd, total, nkv}, {kc->nb[1], kc->nb[2]}, 0));
    VX_TRY(vals, g.view(vw, {total, hd, nkv}, {vc->nb[1], vc->nb[2]}, 0));

    // Query head j meets key/value head j / (nh / nkv) by mul_mat's broadcast.
    VX_TRY(s, g.mul_mat(keys, q));  // [total, n, nh]
    VX_TRY(p, g.soft_max_ext(s, mask, static_cast<float>(1.0 / std::sqrt(double(c.head_dim))), 0.0f));
    VX_TRY(o0, g.mul_mat(vals, p));  // [hd, n, nh]
    VX_TRY(o1, g.permute(o0, 0, 2, 1, 3));
    VX_TRY(o2, contiguous(g, o1));
    VX_TRY(o3, g.reshape(o2, {hd * nh, nq}));
    VX_TRY(o, g.mul_mat(w.o_proj_weight, o3));
    VX_TRY(h1, g.add(residual, o));

    VX_TRY(m, tensor::rms_norm(g, h1, w.post_attention_layernorm_weight, static_cast<float>(c.rms_norm_eps)));
    VX_TRY(gate, g.mul_mat(w.gate_proj_weight, m));
    VX_TRY(act, g.unary(gate, GGML_UNARY_OP_SILU));
    VX_TRY(up, g.mul_mat(w.up_proj_weight, m));
    VX_TRY(gu, g.mul(act, up));
    VX_TRY(down, g.mul_mat(w.down_proj_weight, gu));
    return g.add(h1, down);
}

// A one-row step's window: its length rounded up to this, within the capacity.
constexpr uint64_t kWindowStep = 32;

uint64_t window_for(uint64_t total, uint64_t capacity) {
    return std::min(capacity, (total + kWindowStep - 1) / kWindowStep * kWindowStep);
}

// The inputs of a step's graph and what they hold for rows [offset, offset +
// n) over `window` positions: hidden rows, their positions (twice: for the
// rotation and as the cache rows written), the places of their values in the
// transposed cache, and the mask: causal over n >= 2 rows (the window is then
// theirs), for one row the window's positions past the row masked off.
struct StepInputs {
    ggml_tensor *rows = nullptr, *positions = nullptr, *cache_rows = nullptr, *value_places = nullptr,
                *mask = nullptr;
};

struct StepValues {
    std::vector<int32_t> positions, value_places;
    std::vector<float> mask;
};

StepValues step_values(const Qwen2Config& c, uint64_t capacity, uint64_t offset, uint64_t n, uint64_t window) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    StepValues v;
    for (uint64_t p = 0; p < n; ++p) v.positions.push_back(static_cast<int32_t>(offset + p));
    // Value d of head j at position t sits at t + capacity · (d + hd · j).
    const uint64_t hd = c.head_dim, nkv = c.num_key_value_heads;
    v.value_places.resize(n * hd * nkv);
    for (uint64_t t = 0, e = 0; t < n; ++t)
        for (uint64_t j = 0; j < nkv; ++j)
            for (uint64_t d = 0; d < hd; ++d)
                v.value_places[e++] = static_cast<int32_t>(offset + t + capacity * (d + hd * j));
    if (n >= 2) {
        v.mask.assign(n * n, 0.0f);
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = i + 1; j < n; ++j) v.mask[i * n + j] = -kInf;
    } else {
        v.mask.assign(window, 0.0f);
        std::fill(v.mask.begin() + std::ptrdiff_t(offset + 1), v.mask.end(), -kInf);
    }
    return v;
}

// One step's graph: rows [hidden, n] at positions offset .. offset + n - 1
// through every layer (their keys and values written into `kv`) over the
// first `window` positions of the cache (offset + n of them filled), then the
// final norm: of every row, or with last_row_only of the last one alone,
// which the last layer carries on by itself.
Result<ggml_tensor*> step_graph(Graph& g, const Qwen2Model& model, const KvCache& kv, uint64_t offset, uint64_t n,
                                std::span<const float> rows_values, bool last_row_only, uint64_t window,
                                StepInputs& in) {
    const Qwen2Config& c = model.config;
    const StepValues v = step_values(c, kv.capacity(), offset, n, window);
    const int64_t ne_h[2] = {i64(c.hidden_size), i64(n)}, ne_pos[1] = {i64(n)};
    const int64_t ne_places[1] = {i64(v.value_places.size())};
    const int64_t ne_m[2] = {i64(n >= 2 ? n : window), i64(n)};
    VX_TRY(h0, g.input_f32(ne_h, rows_values));
    VX_TRY(positions, g.input_i32(ne_pos, v.positions));
    VX_TRY(cache_rows, g.input_i32(ne_pos, v.positions));
    VX_TRY(value_places, g.input_i32(ne_places, v.value_places));
    VX_TRY(mask, g.input_f32(ne_m, v.mask));
    in = {h0, positions, cache_rows, value_places, mask};
    ggml_tensor* h = h0;
    for (size_t i = 0; i < model.layers.size(); ++i) {
        VX_TRY(next, layer_forward(g, c, model.layers[i], kv.keys(i), kv.values(i), h, positions, cache_rows,
                                    value_places, mask, i64(window), last_row_only && i + 1 == model.layers.size()));
        h = next;
    }
    return tensor::rms_norm(g, h, model.norm_weight, static_cast<float>(c.rms_norm_eps));
}

// The step, then the head over its last row when there is one.
Result<ggml_tensor*> step_with_head(Graph& g, const Qwen2Model& model, const KvCache& kv, uint64_t offset, uint64_t n,
                                    std::span<const float> rows_values, const Qwen2Head* head, uint64_t window,
                                    StepInputs& in) {
    VX_TRY(out, step_graph(g, model, kv, offset, n, rows_values, head != nullptr, window, in));
    if (!head) return out;
    return linear(g, head->weight, head->bias, out);
}

}  // namespace

// A one-row step's graph, kept by its cache for the steps after it.
struct KvCache::Step {
    explicit Step(const tensor::GraphParams& params) : graph(params) {}
    Graph graph;
    StepInputs in;
    ggml_tensor* out = nullptr;
    uint64_t window = 0;
    Qwen2Head head;  // the head it was built with (null tensors: none)
};

Result<Qwen2Model> build_qwen2(const Qwen2Config& c, const WeightStore& store) {
    Qwen2Model m;
    m.config = c;
    m.file = store.file();
    const int64_t hidden = i64(c.hidden_size), inter = i64(c.intermediate_size);
    const int64_t qw = i64(c.num_attention_heads * c.head_dim), kvw = i64(c.num_key_value_heads * c.head_dim);
    Lookup at;
    for (uint64_t i = 0; i < c.num_hidden_layers && at.status; ++i) {
        const WeightStore layer = store.scope(fmt::format("layers.{}", i));
        const WeightStore attn = layer.scope("self_attn"), mlp = layer.scope("mlp");
        const WeightStore q = attn.scope("q_proj"), k = attn.scope("k_proj"), v = attn.scope("v_proj");
        Qwen2Layer l;
        l.q_proj_weight = at.get(q, {qw, hidden}, "weight");
        l.q_proj_bias = at.get(q, {qw}, "bias");
        l.k_proj_weight = at.get(k, {kvw, hidden}, "weight");
        l.k_proj_bias = at.get(k, {kvw}, "bias");
        l.v_proj_weight = at.get(v, {kvw, hidden}, "weight");
        l.v_proj_bias = at.get(v, {kvw}, "bias");
        l.o_proj_weight = at.get(attn.scope("o_proj"), {hidden, qw}, "weight");
        l.gate_proj_weight = at.get(mlp.scope("gate_proj"), {inter, hidden}, "weight");
        l.up_proj_weight = at.get(mlp.scope("up_proj"), {inter, hidden}, "weight");
        l.down_proj_weight = at.get(mlp.scope("down_proj"), {hidden, inter}, "weight");
        l.input_layernorm_weight = at.get(layer.scope("input_layernorm"), {hidden}, "weight");
        l.post_attention_layernorm_weight = at.get(layer.scope("post_attention_layernorm"), {hidden}, "weight");
        m.layers.push_back(l);
    }
    m.norm_weight = at.get(store.scope("norm"), {hidden}, "weight");
    if (!at.status) return fail(at.status.error());
    VX_DEBUG(kQwen2Target, msg::kQwen2Loaded, c.num_hidden_layers, c.hidden_size, c.num_attention_heads,
             c.num_key_value_heads);
    return m;
}

Result<Qwen2Model> load_qwen2(const std::filesystem::path& path, const Qwen2Config& config) {
    auto file = tensor::WeightFile::open(path);
    if (!file) return fail(file.error());
    return build_qwen2(config, WeightStore(*file).scope("model"));
}

Result<KvCache> KvCache::create(uint64_t layers, uint64_t kv_heads, uint64_t capacity, uint64_t head_dim) {
    KvCache c;
    c.capacity_ = capacity;
    if (capacity == 0 || kv_heads == 0 || head_dim == 0) return fail(fmt::format(msg::kKvCacheAlloc, capacity));
    ggml_init_params p{(2 * layers + 1) * ggml_tensor_overhead(), nullptr, true};
    c.ctx_ = ggml_init(p);
    for (uint64_t i = 0; i < layers; ++i) {
        c.tensors_.push_back(ggml_new_tensor_3d(c.ctx_, GGML_TYPE_F32, i64(head_dim), i64(capacity), i64(kv_heads)));
        c.tensors_.push_back(ggml_new_tensor_3d(c.ctx_, GGML_TYPE_F32, i64(capacity), i64(head_dim), i64(kv_heads)));
    }
    if (layers > 0) {
        auto buft = tensor::cpu_buffer_type();
        if (!buft) return fail(buft.error());
        c.buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx_, *buft);
        if (!c.buffer_) return fail(fmt::format(msg::kKvCacheAlloc, capacity));
        ggml_backend_buffer_clear(c.buffer_, 0);
    }
    return c;
}

KvCache::KvCache(KvCache&& o) noexcept
    : length(o.length),
      step_(std::move(o.step_)),
      ctx_(std::exchange(o.ctx_, nullptr)),
      buffer_(std::exchange(o.buffer_, nullptr)),
      tensors_(std::move(o.tensors_)),
      capacity_(o.capacity_) {}

KvCache& KvCache::operator=(KvCache&& o) noexcept {
    if (this != &o) {
        this->~KvCache();
        new (this) KvCache(std::move(o));
    }
    return *this;
}

KvCache::~KvCache() {
    step_.reset();
    if (buffer_) ggml_backend_buffer_free(buffer_);
    if (ctx_) ggml_free(ctx_);
}

Result<ggml_tensor*> softmax_last_axis(Graph& g, ggml_tensor* x) { return g.soft_max_ext(x, nullptr, 1.0f, 0.0f); }

void KvCache::keep_step(std::unique_ptr<Step> step) { step_ = std::move(step); }

namespace {

// One row at the cache's length, in the graph the cache keeps while it holds
// the position and the runner still holds the graph; else in a new one.
Result<HostTensor> decode_step(const Qwen2Model& model, tensor::Runner& runner, const HostTensor& input,
                               KvCache& kv, const Qwen2Head* head, std::stop_token stop) {
    const Qwen2Config& c = model.config;
    const uint64_t offset = kv.length;
    const std::span<const float> row = std::span<const float>(input.values).last(size_t(c.hidden_size));
    const Qwen2Head wanted = head ? *head : Qwen2Head{};
    KvCache::Step* st = kv.step();
    if (!st || !runner.holds(st->graph) || offset + 1 > st->window || st->head.weight != wanted.weight ||
        st->head.bias != wanted.bias) {
        auto made = std::make_unique<KvCache::Step>(runner.graph_params());
        made->window = window_for(offset + 1, kv.capacity());
        made->head = wanted;
        VX_TRY(out, step_with_head(made->graph, model, kv, offset, 1, row, head, made->window, made->in));
        made->graph.output(out);
        made->out = out;
        kv.keep_step(std::move(made));
        st = kv.step();
    } else {
        const StepValues v = step_values(c, kv.capacity(), offset, 1, st->window);
        Graph& g = st->graph;
        for (auto ok : {g.set_input_f32(st->in.rows, row), g.set_input_i32(st->in.positions, v.positions),
                        g.set_input_i32(st->in.cache_rows, v.positions),
                        g.set_input_i32(st->in.value_places, v.value_places), g.set_input_f32(st->in.mask, v.mask)})
            if (!ok) return fail(ok.error());
    }
    if (auto ok = runner.compute(st->graph, std::move(stop)); !ok) return fail(ok.error());
    auto values = tensor::read_f32(st->out);
    if (!values) return fail(values.error());
    kv.length = offset + 1;
    return HostTensor{{1, st->out->ne[1], st->out->ne[0]}, std::move(*values)};
}

}  // namespace

Result<HostTensor> qwen2_forward(const Qwen2Model& model, tensor::Runner& runner, const HostTensor& input,
                                 std::optional<KvCache>& cache, uint64_t capacity, std::stop_token stop,
                                 const Qwen2Head* head) {
    const Qwen2Config& c = model.config;
    if (input.shape.size() != 3) return fail(fmt::format(msg::kQwen2Rank, input.shape.size()));
    const int64_t hidden = i64(c.hidden_size);
    const int64_t rows_in = input.shape[1];
    if (input.shape[0] != 1 || input.shape[2] != hidden || rows_in < 0 ||
        input.values.size() != static_cast<size_t>(rows_in * hidden))
        return fail(fmt::format(msg::kQwen2Shape, tensor::shape_text(input.shape), hidden, input.values.size()));
    if (rows_in == 0) return fail(std::string(msg::kQwen2NoRows));

    const bool first = !cache.has_value();
    const uint64_t n = first ? uint64_t(rows_in) : 1;
    const uint64_t offset = first ? 0 : cache->length;
    const uint64_t cap = first ? capacity : cache->capacity();
    if (offset + n > cap) return fail(fmt::format(msg::kQwen2Capacity, cap, offset, n));
    if (offset + n > c.max_position_embeddings)
        return fail(fmt::format(msg::kQwen2Position, offset + n - 1, c.max_position_embeddings - 1));

    if (!first) return decode_step(model, runner, input, *cache, head, std::move(stop));

    auto made = KvCache::create(c.num_hidden_layers, c.num_key_value_heads, capacity, c.head_dim);
    if (!made) return fail(made.error());
    KvCache& kv = *made;
    Graph g(runner.graph_params());
    StepInputs in;
    VX_TRY(out, step_with_head(g, model, kv, 0, n, input.values, head, n, in));
    g.output(out);
    if (auto ok = runner.compute(g, std::move(stop)); !ok) return fail(ok.error());
    auto values = tensor::read_f32(out);
    if (!values) return fail(values.error());
    kv.length = n;
    if (n < capacity) {
        // Size the compute buffer for the largest step of this cache now, so
        // that no later step allocates.
        Graph last(runner.graph_params());
        const std::vector<float> row(size_t(hidden), 0.0f);
        VX_TRY(last_out, step_with_head(last, model, kv, capacity - 1, 1, row, head, capacity, in));
        last.output(last_out);
        if (auto ok = runner.reserve(last); !ok) return fail(ok.error());
    }
    cache = std::move(*made);
    return HostTensor{{1, out->ne[1], out->ne[0]}, std::move(*values)};
}

}  // namespace vx::plugins::cosyvoice
