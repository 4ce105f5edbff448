// The estimator of vx/plugins/cosyvoice/flow_estimator.h: one walk over its
// variables (names, shapes, slots) serves the loader, the named-variable list
// and the staging of a voice's set; the forward pass is one ggml graph with
// the concatenated input and the time embedding built on the host.
#include "vx/plugins/cosyvoice/flow_estimator.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "failures.h"
#include "flow/flow_graph.h"
#include "vx/log.h"
#include "vx/mapped_file.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::plugins::cosyvoice {
namespace {

using tensor::Graph;

// Shared by all layer norms of the estimator, in the convolution blocks and in the transformers
// alike.
constexpr float kNormEps = 1e-5f;
// Put in front of the names only in estimator_named_vars, and so in the names looked up in a
// voice's file. load_flow_estimator asks its store for the bare names, so that store must already
// be scoped to the estimator.
constexpr std::string_view kVarPrefix = "decoder.estimator.";

// Calls visit(name, shape, slot) for every variable: the time MLP first (the
// order of a voice's file) or last (the load order).
template <class Visit>
void walk(EstimatorWeights& w, const EstimatorGeometry& g, bool time_first, Visit&& visit) {
    // A is the width of all heads joined, F the feed-forward width, and in the channels of the
    // joined input, four mel-sized parts. With hidden 256, 8 heads of 64 and 80 mels, A is 512, F
    // is 1024 and in is 320. Shapes are written outermost first, so a kernel's width stands last
    // here and is ne[0] in ggml.
    const int64_t D = g.hidden, A = g.heads * g.head_dim, F = 4 * g.hidden, in = 4 * g.mel;
    auto linear = [&](const std::string& p, LinearWeights& l, int64_t out, int64_t n_in, bool bias) {
        visit(p + ".weight", Shape{out, n_in}, l.weight);
        if (bias) visit(p + ".bias", Shape{out}, l.bias);
    };
    auto conv = [&](const std::string& p, ConvWeights& c, int64_t out, int64_t n_in, int64_t k) {
        visit(p + ".weight", Shape{out, n_in, k}, c.weight);
        visit(p + ".bias", Shape{out}, c.bias);
    };
    auto norm = [&](const std::string& p, NormWeights& n, int64_t c) {
        visit(p + ".weight", Shape{c}, n.weight);
        visit(p + ".bias", Shape{c}, n.bias);
    };
    auto conv_block = [&](const std::string& p, ConvBlockWeights& b, int64_t out, int64_t n_in) {
        conv(p + ".block.0", b.conv, out, n_in, 3);
        norm(p + ".block.2", b.norm, out);
    };
    // The first block changes the channel count and the second keeps it. The time projection has
    // as many outputs as the block has channels, because residual_block adds it to the first
    // block's result channel by channel.
    auto residual = [&](const std::string& p, ResidualBlockWeights& r, int64_t n_in, int64_t out) {
        conv_block(p + ".block1", r.block1, out, n_in);
        conv_block(p + ".block2", r.block2, out, out);
        linear(p + ".mlp.1", r.time_proj, out, g.time_dim, true);
        visit(p + ".res_conv.weight", Shape{out, n_in, 1}, r.res_conv_weight);
    };
    // Visits as many transformers as the stage already has; unlike mid_blocks, a stage is not
    // resized here. The query, key and value projections have no bias, so those bias slots are not
    // visited.
    auto stage = [&](const std::string& p, TransformerStage& s) {
        for (size_t j = 0; j < s.size(); ++j) {
            const std::string b = fmt::format("{}.{}", p, j);
            TransformerBlockWeights& t = s[j];
            norm(b + ".norm1", t.norm1, D);
            linear(b + ".attn1.to_q", t.to_q, A, D, false);
            linear(b + ".attn1.to_k", t.to_k, A, D, false);
            linear(b + ".attn1.to_v", t.to_v, A, D, false);
            linear(b + ".attn1.to_out.0", t.to_out, D, A, true);
            norm(b + ".norm3", t.norm3, D);
            linear(b + ".ff.net.0.proj", t.ff_in, F, D, true);
            linear(b + ".ff.net.2", t.ff_out, D, F, true);
        }
    };
    auto time = [&] {
        linear("time_mlp.linear_1", w.time_linear_1, g.time_dim, in, true);
        linear("time_mlp.linear_2", w.time_linear_2, g.time_dim, g.time_dim, true);
    };
    if (time_first) time();
    residual("down_blocks.0.0", w.down_residual, in, D);
    stage("down_blocks.0.1", w.down_transformers);
    conv("down_blocks.0.2", w.down_conv, D, D, 3);
    // A fresh set has no middle blocks yet, so they are made here before their slots are visited.
    // On a copy of a loaded set with the same geometry the size already fits and the existing
    // slots stay.
    w.mid_blocks.resize(static_cast<size_t>(g.mid_blocks));
    for (size_t i = 0; i < w.mid_blocks.size(); ++i) {
        residual(fmt::format("mid_blocks.{}.0", i), w.mid_blocks[i].residual, D, D);
        stage(fmt::format("mid_blocks.{}.1", i), w.mid_blocks[i].transformers);
    }
    // Twice the hidden width goes in, because build_pass joins the down stage's output to the
    // middle blocks' output along the channels.
    residual("up_blocks.0.0", w.up_residual, 2 * D, D);
    stage("up_blocks.0.1", w.up_transformers);
    conv("up_blocks.0.2", w.up_conv, D, D, 3);
    conv_block("final_block", w.final_block, D, D);
    conv("final_proj", w.final_proj, g.mel, D, 1);
    if (!time_first) time();
}

// A voice's set: one context and one buffer holding every staged tensor.
struct StagedSet {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer* buffer = nullptr;
    // Also cleans up a half-built set: load_estimator_weights can return with only the context
    // made, and the null checks cover that. The buffer goes first, then the context that holds the
    // tensor descriptions.
    ~StagedSet() {
        if (buffer) ggml_backend_buffer_free(buffer);
        if (ctx) ggml_free(ctx);
    }
};

// --- forward ---------------------------------------------------------------

// Activations in channel layout are [T, C] (frames innermost), in frame layout [C, T].
Result<ggml_tensor*> causal_conv(Graph& g, const ConvWeights& c, ggml_tensor* x, bool frames_out = false) {
    // Pads on the left only, by the kernel width less one, so the frame count is kept and no
    // output frame sees a later input frame. With a kernel of 3 the padding is 2, and frame t is
    // computed from frames t-2 to t.
    return conv1d_padded(g, x, c.weight, c.bias, static_cast<int>(c.weight->ne[0] - 1), 0, frames_out);
}

// x in channel layout to channel layout, or with frames_out to frame layout.
// The convolution gives frame layout, where the norm reads its rows.
Result<ggml_tensor*> conv_block(Graph& g, const ConvBlockWeights& b, ggml_tensor* x, ggml_tensor* mask,
                                bool frames_out = false) {
    // Masked frames are zeroed before the convolution, so whatever they held cannot leak into
    // valid frames through the kernel. The second product below clears them again, since the bias
    // and the norm can make them nonzero.
    VX_TRY(h0, g.mul(x, mask));
    VX_TRY(h1, causal_conv(g, b.conv, h0, true));
    VX_TRY(h2, layer_norm(g, h1, b.norm.weight, b.norm.bias, kNormEps));
    VX_TRY(h3, g.mish(h2));
    // The mask comes as [T, 1] for channel layout. The data is in frame layout here, so the mask
    // is turned to [1, T] to broadcast over the channels instead of the frames.
    VX_TRY(frame_mask, g.reshape(mask, {1, mask->ne[0]}));
    VX_TRY(h4, g.mul(h3, frame_mask));
    return frames_out ? h4 : transposed(g, h4);
}

// x in channel layout to frame layout, where the transformers after it read it.
Result<ggml_tensor*> residual_block(Graph& g, const ResidualBlockWeights& r, ggml_tensor* x, ggml_tensor* mask,
                                    ggml_tensor* time) {
    VX_TRY(h1, conv_block(g, r.block1, x, mask));
    VX_TRY(p0, linear(g, r.time_proj.weight, r.time_proj.bias, time));
    // One value per channel, shaped [1, C] so that it broadcasts over all frames of the channel
    // layout. This is why the first block returns channel layout while the second can stay in
    // frame layout.
    VX_TRY(p, g.reshape(p0, {1, p0->ne[0]}));
    VX_TRY(h2, g.add(h1, p));
    VX_TRY(h3, conv_block(g, r.block2, h2, mask, true));
    VX_TRY(xm, g.mul(x, mask));
    // The shortcut uses a kernel of width 1 and no padding, so it keeps the frame count and only
    // matches the channels. Both terms of the sum must be in frame layout, hence the same
    // frames_out as in the second block.
    VX_TRY(res, conv1d_padded(g, xm, r.res_conv_weight, nullptr, 0, 0, true));
    return g.add(h3, res);
}

// Takes and returns frame layout [C, T, B]. The frame mask is not an argument: masking is done by
// the convolution blocks around the transformers.
Result<ggml_tensor*> transformer_block(Graph& g, const EstimatorGeometry& geo, const TransformerBlockWeights& w,
                                       ggml_tensor* x) {
    const int64_t hd = geo.head_dim, nh = geo.heads;
    VX_TRY(n, layer_norm(g, x, w.norm1.weight, w.norm1.bias, kNormEps));
    VX_TRY(q0, g.mul_mat(w.to_q.weight, n));
    VX_TRY(k0, g.mul_mat(w.to_k.weight, n));
    VX_TRY(v0, g.mul_mat(w.to_v.weight, n));
    // Flash attention reads the heads through strided views and writes
    // [hd, nh, T], the heads already joined: no head copies and no T × T
    // scores, whose product with the values leaves the tiled kernel
    // whenever T is not a multiple of 8.
    const int64_t T = x->ne[1], B = x->ne[2];
    auto heads = [&](ggml_tensor* t) -> Result<ggml_tensor*> {
        // Splits the joined width into heads, for example [512, T, B] into [64, 8, T, B]. The
        // permutation that follows only changes the strides and copies nothing.
        VX_TRY(r, g.reshape(t, {hd, nh, T, B}));
        return g.permute(r, 0, 2, 1, 3);  // [hd, T, nh, B]
    };
    VX_TRY(q, heads(q0));
    VX_TRY(k, heads(k0));
    VX_TRY(v, heads(v0));
    // The null mask lets every frame attend to every other, earlier and later, so only the
    // convolutions are causal. The scale is one over the root of the head width, 0.125 for heads
    // of 64.
    VX_TRY(a, g.flash_attn_ext(q, k, v, nullptr, static_cast<float>(1.0 / std::sqrt(double(hd)))));
    VX_TRY(o0, g.reshape(a, {hd * nh, T, B}));
    VX_TRY(x1, linear(g, w.to_out.weight, w.to_out.bias, o0, std::nullopt, x));
    return feed_forward(g, x1, w.norm3, kNormEps, w.ff_in, GGML_UNARY_OP_GELU_ERF, w.ff_out);
}

// A residual block, then the stage's transformers in frame layout.
Result<ggml_tensor*> stage_forward(Graph& g, const EstimatorGeometry& geo, const ResidualBlockWeights& r,
                                   const TransformerStage& s, ggml_tensor* x, ggml_tensor* mask, ggml_tensor* time) {
    VX_TRY(h0, residual_block(g, r, x, mask, time));
    ggml_tensor* h = h0;
    for (const auto& block : s) {
        VX_TRY(next, transformer_block(g, geo, block, h));
        h = next;
    }
    // Back to channel layout, which the convolutions and the next stage's residual block expect.
    return transposed(g, h);
}

// Checks the value count as well as the shape, as the two are separate fields that could disagree.
// A shape of {2, 80, 100} needs exactly 16000 values; the later copying by offset relies on that.
Result<void> expect_shape(std::string_view what, const HostTensor& t, const Shape& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    if (t.shape != shape || t.values.size() != static_cast<size_t>(n))
        return fail(fmt::format(msg::kEstimatorInput, what, tensor::shape_text(t.shape), t.values.size(),
                                tensor::shape_text(shape)));
    return {};
}

}  // namespace

// Puts each value together from its bytes, so the result does not depend on the host's byte order
// or on the alignment of the mapping. The bytes 00 00 80 3f give the bits 0x3f800000, which is
// 1.0. One to three bytes left over at the end are ignored.
std::vector<float> decode_f32_le(std::span<const std::byte> bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + 4 * i);
        const uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

// Sines fill the first half and cosines the second, at frequencies falling geometrically from 1 to
// 1/10000. With dim 320, half is 160, entry 0 has frequency 1 and entry 159 has 0.0001; for t =
// 0.5 the first angle is 500. The step divides by half - 1, so dim must be at least 4.
std::vector<float> timestep_embedding(float t, size_t dim) {
    const size_t half = dim / 2;
    std::vector<float> out(2 * half);
    const double step = std::log(10000.0) / double(half - 1);
    for (size_t i = 0; i < half; ++i) {
        const float freq = static_cast<float>(std::exp(-step * double(i)));
        // Single precision from here on, with the scale applied last. Regrouping the factors would
        // change the rounding and with it the embedding's low bits.
        const float a = (t * freq) * 1000.0f;
        out[i] = std::sin(a);
        out[half + i] = std::cos(a);
    }
    return out;
}

// A convolution with stride 1 over x in channel layout [T, C, B], giving T + left + right - K + 1
// frames: 100 frames with a kernel of 3 and left padding of 2 stay 100. The result is [T', out,
// B], or [out, T', B] with frames_out, which saves the caller a transposition.
Result<ggml_tensor*> conv1d_padded(Graph& g, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, int left,
                                   int right, bool frames_out) {
    const char* op = "conv1d_padded";
    if (left < 0 || right < 0) return fail(fmt::format(tensor::msg::kOpFailed, op, tensor::msg::kPadding));
    if (weight->ne[1] != x->ne[1] || weight->ne[3] != 1 || x->ne[3] != 1)
        return fail(fmt::format(tensor::msg::kOpFailed, op,
                                fmt::format(tensor::msg::kChannels, tensor::shape_text(tensor::shape_of(weight)),
                                            tensor::shape_text(tensor::shape_of(x)))));
    // Makes sure at least one output frame remains; a kernel exactly as wide as the padded input
    // gives one.
    if (x->ne[0] + left + right < weight->ne[0])
        return fail(fmt::format(tensor::msg::kOpFailed, op,
                                fmt::format(tensor::msg::kKernelTooLarge, tensor::shape_text(tensor::shape_of(weight)),
                                            tensor::shape_text(tensor::shape_of(x)))));
    ggml_tensor* k = weight;
    if (weight->type != GGML_TYPE_F32) {
        VX_TRY(k32, g.cast(weight, GGML_TYPE_F32));
        k = k32;
    }
    // Columns of (channel, tap) per output frame in F32 (ggml's own conv_1d
    // would round them to F16), the padding read as zeros, then one product
    // with the kernel's rows. The rows of a batch are one product: [T' * B,
    // out], then [T', out, B].
    VX_TRY(cols, g.frame_columns(x, static_cast<int>(k->ne[0]), left, right));  // [C*K, T', B]
    ggml_tensor* kc = k;
    // Reshaping needs the data in one unbroken run, so a kernel that is a strided view is copied
    // first.
    if (!ggml_is_contiguous(k)) {
        VX_TRY(c, g.cont(k));
        kc = c;
    }
    const int64_t frames = cols->ne[1], rows = cols->ne[2];
    // Each output channel's kernel becomes one row as long as a column of the input. A [3, 320,
    // 256] kernel becomes [960, 256] and is matched with columns of 960 values, so one matrix
    // product does every frame and channel.
    VX_TRY(k2, g.reshape(kc, {k->ne[0] * k->ne[1], k->ne[2]}));
    VX_TRY(cols2, g.reshape(cols, {cols->ne[0], frames * rows}));
    if (frames_out) {
        // the kernel's rows times the columns: the same sums, [out, T' * B],
        // the bias added by the product
        VX_TRY(f, g.mul_mat(k2, cols2, bias));
        return g.reshape(f, {k->ne[2], frames, rows});
    }
    VX_TRY(y0, g.mul_mat(cols2, k2));  // [T' * B, out]
    ggml_tensor* y = y0;
    // With several rows the product is laid out [T', B, out] in memory, so the batch and channel
    // axes are swapped and the result made contiguous. A single row is already [T', out] and skips
    // the copy.
    if (rows > 1) {
        VX_TRY(y1, g.reshape(y0, {frames, rows, k->ne[2]}));
        VX_TRY(y2, g.permute(y1, 0, 2, 1, 3));
        VX_TRY(y3, g.cont(y2));
        y = y3;
    }
    if (!bias) return y;
    // One bias per output channel, shaped [1, out] to broadcast over the frames. The frames_out
    // path has already handed the bias to its product.
    VX_TRY(b, g.reshape(bias, {1, bias->ne[0]}));
    return g.add(y, b);
}

Result<FlowEstimator> load_flow_estimator(const tensor::WeightStore& store, const EstimatorGeometry& geometry) {
    auto w = std::make_shared<EstimatorWeights>();
    Result<void> status;
    walk(*w, geometry, false, [&](const std::string& name, const Shape& shape, ggml_tensor*& slot) {
        // The walk cannot be broken off, so after the first failure the remaining visits do
        // nothing and the first error is the one returned.
        if (!status) return;
        auto t = weight_f32(store, shape, name);
        if (!t) status = fail(t.error());
        else slot = *t;
    });
    if (!status) return fail(status.error());
    // The set keeps the store's file alive for as long as anything uses its tensors.
    w->owner = store.file();
    // The loaded set is both the current and the base one. load_estimator_weights replaces only
    // the current one, so restoring the base needs no reading.
    FlowEstimator e{geometry, w, w};
    return e;
}

std::vector<NamedVar> estimator_named_vars(const FlowEstimator& estimator) {
    // The walk needs a set it may write to, so it gets a copy. The slots are pointers, so the list
    // still names the estimator's current tensors without copying their data.
    EstimatorWeights copy = *estimator.weights;
    std::vector<NamedVar> out;
    walk(copy, estimator.geometry, true, [&](const std::string& name, const Shape& shape, ggml_tensor*& slot) {
        out.push_back({std::string(kVarPrefix) + name, shape, slot});
    });
    return out;
}

// Reads a voice's full set into memory of its own and switches to it only at the end, so any
// failure leaves the estimator with the weights it had. Each variable must be there as F32 in the
// exact shape; other tensors in the file are ignored.
Result<void> load_estimator_weights(FlowEstimator& estimator, const std::filesystem::path& path) {
    const std::string where = path.string();
    // Opened once just to tell a file that cannot be read, with the system's message, from one
    // that can be read but not parsed, which the next step reports.
    if (auto readable = MappedFile::open(path); !readable)
        return fail(fmt::format(msg::kVoiceRead, where, readable.error().message()));
    auto file = tensor::WeightFile::open(path);
    if (!file) return fail(fmt::format(msg::kVoiceParse, where, file.error()));

    const std::vector<NamedVar> vars = estimator_named_vars(estimator);
    auto staged = std::make_shared<StagedSet>();
    // Space for the descriptions only: the last flag keeps ggml from allocating data here. The
    // data gets its single buffer further down, after all variables have been checked, so a bad
    // file costs no large allocation.
    ggml_init_params p{(vars.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    staged->ctx = ggml_init(p);
    std::vector<ggml_tensor*> tensors;
    for (const auto& v : vars) {
        const tensor::TensorEntry* e = (*file)->find(v.name);
        if (!e) return fail(fmt::format(msg::kVoiceMissing, v.name, where));
        if (e->type != GGML_TYPE_F32)
            return fail(fmt::format(msg::kVoiceDtype, v.name, where, tensor::type_text(e->type)));
        if (e->shape != v.shape)
            return fail(fmt::format(tensor::msg::kShapeMismatch, v.name, tensor::shape_text(v.shape),
                                    tensor::shape_text(e->shape)));
        int64_t ne[4];
        tensor::to_ne(v.shape, ne);
        tensors.push_back(ggml_new_tensor(staged->ctx, GGML_TYPE_F32, static_cast<int>(v.shape.size()), ne));
    }
    auto buft = tensor::cpu_buffer_type();
    if (!buft) return fail(buft.error());
    staged->buffer = ggml_backend_alloc_ctx_tensors_from_buft(staged->ctx, *buft);
    if (!staged->buffer) {
        size_t bytes = 0;
        for (ggml_tensor* t : tensors) bytes += ggml_nbytes(t);
        return fail(fmt::format(tensor::msg::kOutOfMemory, where, bytes));
    }
    for (size_t i = 0; i < vars.size(); ++i) {
        const tensor::TensorEntry* e = (*file)->find(vars[i].name);
        const auto values = decode_f32_le({(*file)->mapping().data() + e->offset, e->bytes});
        ggml_backend_tensor_set(tensors[i], values.data(), 0, ggml_nbytes(tensors[i]));
    }

    auto w = std::make_shared<EstimatorWeights>();
    size_t next = 0;
    // Must walk in the same order as estimator_named_vars, time MLP first, because tensors are
    // handed out by position alone. With the other order the slots would receive tensors meant for
    // different variables.
    walk(*w, estimator.geometry, true, [&](const std::string&, const Shape&, ggml_tensor*& slot) { slot = tensors[next++]; });
    // Ties the buffer and context to the weights: they are freed when the last holder of this set
    // lets go, which may be after the estimator has moved on to another voice.
    w->owner = staged;
    estimator.weights = std::move(w);
    VX_INFO(kFlowTarget, msg::kVoiceLoaded, vars.size(), where);
    return {};
}

void restore_base_estimator_weights(FlowEstimator& estimator) { estimator.weights = estimator.base; }

// A graph together with what it was built for. The runner, weights, frame count and row count form
// the key that forward compares before using the graph again.
struct EstimatorGraph::Built {
    tensor::Graph graph;
    const tensor::Runner* runner = nullptr;
    const EstimatorWeights* weights = nullptr;
    int64_t frames = 0, rows = 0;
    ggml_tensor *in = nullptr, *mask = nullptr, *time = nullptr, *out = nullptr;

    explicit Built(const tensor::GraphParams& p) : graph(p) {}
};

EstimatorGraph::EstimatorGraph(const FlowEstimator& estimator) : estimator_(estimator) {}
EstimatorGraph::~EstimatorGraph() = default;

namespace {

// The graph of one pass over `rows` rows of T frames, its inputs zero until set.
Result<void> build_pass(EstimatorGraph::Built& b, const EstimatorGeometry& geo, const EstimatorWeights& w) {
    Graph& g = b.graph;
    const int64_t T = b.frames, mel = geo.mel;
    // There is one mask and one time value for the whole batch, so neither has a batch axis; both
    // broadcast over the rows.
    const int64_t ne_in[3] = {T, 4 * mel, b.rows}, ne_mask[2] = {T, 1}, ne_time[1] = {4 * mel};
    VX_TRY(h_in, g.input_f32(ne_in, std::vector<float>(size_t(4 * mel * T * b.rows))));
    VX_TRY(m, g.input_f32(ne_mask, std::vector<float>(size_t(T))));
    VX_TRY(e0, g.input_f32(ne_time, std::vector<float>(size_t(4 * mel))));
    VX_TRY(e1, linear(g, w.time_linear_1.weight, w.time_linear_1.bias, e0));
    VX_TRY(e2, g.unary(e1, GGML_UNARY_OP_SILU));
    VX_TRY(time, linear(g, w.time_linear_2.weight, w.time_linear_2.bias, e2));

    VX_TRY(down, stage_forward(g, geo, w.down_residual, w.down_transformers, h_in, m, time));
    // Taken before the mask and the down convolution. The middle blocks keep the frame count, so
    // it can be joined to their output further down.
    ggml_tensor* skip = down;
    VX_TRY(dm, g.mul(down, m));
    VX_TRY(dc, causal_conv(g, w.down_conv, dm));
    ggml_tensor* h = dc;
    for (const auto& mid : w.mid_blocks) {
        VX_TRY(next, stage_forward(g, geo, mid.residual, mid.transformers, h, m, time));
        h = next;
    }
    // Axis 1 is the channel axis in channel layout, so two outputs of D channels become the 2 * D
    // that the up stage's residual block was loaded for.
    VX_TRY(cat, g.concat(h, skip, 1));
    VX_TRY(up, stage_forward(g, geo, w.up_residual, w.up_transformers, cat, m, time));
    VX_TRY(um, g.mul(up, m));
    VX_TRY(uc, causal_conv(g, w.up_conv, um));
    VX_TRY(f0, conv_block(g, w.final_block, uc, m));
    VX_TRY(f1, g.mul(f0, m));
    VX_TRY(f2, conv1d_padded(g, f1, w.final_proj.weight, w.final_proj.bias, 0, 0));
    VX_TRY(out, g.mul(f2, m));
    g.output(out);
    // The time input recorded is the raw embedding, before the MLP, so each pass only has to set
    // the sinusoidal values and the graph does the rest.
    b.in = h_in, b.mask = m, b.time = e0, b.out = out;
    return {};
}

}  // namespace

Result<HostTensor> EstimatorGraph::forward(tensor::Runner& runner, const HostTensor& x, const HostTensor& mask,
                                           const HostTensor& mu, const HostTensor& t, const HostTensor& spks,
                                           const HostTensor& cond, std::stop_token stop) {
    const EstimatorGeometry& geo = estimator_.geometry;
    const int64_t mel = geo.mel;
    // Checked before the others because the batch size and frame count that all further shapes are
    // compared with are taken from it.
    if (x.shape.size() != 3 || x.shape[0] < 1 || x.shape[1] != mel || x.shape[2] < 1)
        return fail(fmt::format(msg::kEstimatorInput, "x", tensor::shape_text(x.shape), x.values.size(),
                                fmt::format("[B, {}, T]", mel)));
    const int64_t B = x.shape[0], T = x.shape[2];
    const Shape frames{B, mel, T};
    for (auto [what, tensor, shape] : {std::tuple{"x", &x, frames}, {"mask", &mask, Shape{1, 1, T}},
                                       {"mu", &mu, frames}, {"t", &t, Shape{1}}, {"spks", &spks, Shape{B, mel}},
                                       {"cond", &cond, frames}})
        if (auto ok = expect_shape(what, *tensor, shape); !ok) return fail(ok.error());

    // Each row's input streams x, mu, the speaker vector over every frame and cond.
    const size_t row = size_t(mel * T);
    // Joined in channel order to match the graph input [T, 4 * mel, B]. With 80 mels and 100
    // frames each part has 8000 values and each batch row 32000. The speaker vector has no frames,
    // so each of its values is repeated T times.
    std::vector<float> joined;
    joined.reserve(4 * row * size_t(B));
    for (size_t r = 0; r < size_t(B); ++r) {
        auto rows_of = [&](const HostTensor& h) { return h.values.begin() + std::ptrdiff_t(r * row); };
        joined.insert(joined.end(), rows_of(x), rows_of(x) + std::ptrdiff_t(row));
        joined.insert(joined.end(), rows_of(mu), rows_of(mu) + std::ptrdiff_t(row));
        for (int64_t c = 0; c < mel; ++c) joined.insert(joined.end(), size_t(T), spks.values[r * size_t(mel) + size_t(c)]);
        joined.insert(joined.end(), rows_of(cond), rows_of(cond) + std::ptrdiff_t(row));
    }

    const EstimatorWeights& w = *estimator_.weights;
    // The graph is kept between passes as long as its key matches and the runner still holds it. A
    // new frame count, batch size, voice or runner means building again, as the tensors' shapes
    // and weights are fixed in the graph.
    const bool same = built_ && built_->runner == &runner && built_->weights == &w && built_->frames == T &&
                      built_->rows == B && runner.holds(built_->graph);
    if (!same) {
        built_ = std::make_unique<Built>(runner.graph_params());
        built_->runner = &runner, built_->weights = &w, built_->frames = T, built_->rows = B;
        if (auto ok = build_pass(*built_, geo, w); !ok) {
            // Drops the half-built graph, so that the next pass with the same key builds anew
            // instead of finding one without its inputs and output set.
            built_.reset();
            return fail(ok.error());
        }
    }
    Graph& g = built_->graph;
    // All three inputs are set on every pass, since a kept graph would otherwise still work with
    // the values of an earlier one.
    VX_TRY_VOID(g.set_input_f32(built_->in, joined));
    VX_TRY_VOID(g.set_input_f32(built_->mask, mask.values));
    VX_TRY_VOID(g.set_input_f32(built_->time, timestep_embedding(t.values[0], size_t(4 * mel))));
    if (auto ok = runner.compute(g, std::move(stop)); !ok) return fail(ok.error());
    auto values = tensor::read_f32(built_->out);
    if (!values) return fail(values.error());
    // The output tensor is [T, mel, B] with frames innermost, which is the same memory order as
    // the host shape {B, mel, T}, so the values need no rearranging.
    return HostTensor{frames, std::move(*values)};
}

// Builds a graph for this one pass and drops it afterwards. A caller that makes several passes of
// the same size should keep an EstimatorGraph, whose forward can use its graph again.
Result<HostTensor> estimator_forward(const FlowEstimator& est, tensor::Runner& runner, const HostTensor& x,
                                     const HostTensor& mask, const HostTensor& mu, const HostTensor& t,
                                     const HostTensor& spks, const HostTensor& cond, std::stop_token stop) {
    return EstimatorGraph(est).forward(runner, x, mask, mu, t, spks, cond, std::move(stop));
}

}  // namespace vx::plugins::cosyvoice
