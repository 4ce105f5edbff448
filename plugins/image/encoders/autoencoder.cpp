// The FLUX autoencoder of vx/image_encoders/autoencoder.h: loading both halves
// in the checkpoint's names, and the graphs of decode and encode. Feature maps
// are [W, H, C, 1] in ggml order; convolutions go by bands of output rows,
// so no column matrix of the whole map is ever made.
#include "vx/image_encoders/autoencoder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "layers.h"
#include "vx/tensor/finite.h"
#include "vx/tensor/tensor_messages.h"
#include "vx/image_encoders/encoders_messages.h"

namespace vx::plugins::image::encoders {

using tensor::Graph;
using tensor::Result;
using tensor::WeightStore;
using Conv = AutoEncoder::Conv;
using Norm = AutoEncoder::Norm;
using ResBlock = AutoEncoder::ResBlock;

namespace {

constexpr int kGroups = 32;
constexpr float kEps = 1e-6f;

Result<Conv> load_conv(const WeightStore& s, size_t in, size_t out, int64_t k) {
    VX_TRY(w, s.get({int64_t(out), int64_t(in), k, k}, "weight"));
    VX_TRY(b, s.get({int64_t(out)}, "bias"));
    return Conv{w, b};
}

Result<Norm> load_norm(const WeightStore& s, size_t c) {
    VX_TRY(w, s.get({int64_t(c)}, "weight"));
    VX_TRY(b, s.get({int64_t(c)}, "bias"));
    return Norm{w, b};
}

Result<ResBlock> load_res(const WeightStore& s, size_t in, size_t out) {
    ResBlock r;
    VX_TRY(n1, load_norm(s.scope("norm1"), in));
    VX_TRY(c1, load_conv(s.scope("conv1"), in, out, 3));
    VX_TRY(n2, load_norm(s.scope("norm2"), out));
    VX_TRY(c2, load_conv(s.scope("conv2"), out, out, 3));
    r = {n1, n2, c1, c2, {}};
    if (in != out) {
        VX_TRY(sc, load_conv(s.scope("nin_shortcut"), in, out, 1));
        r.shortcut = sc;
    }
    return r;
}

Result<AutoEncoder::Mid> load_mid(const WeightStore& s, size_t c) {
    VX_TRY(b1, load_res(s.scope("block_1"), c, c));
    const WeightStore a = s.scope("attn_1");
    VX_TRY(n, load_norm(a.scope("norm"), c));
    VX_TRY(q, load_conv(a.scope("q"), c, c, 1));
    VX_TRY(k, load_conv(a.scope("k"), c, c, 1));
    VX_TRY(v, load_conv(a.scope("v"), c, c, 1));
    VX_TRY(p, load_conv(a.scope("proj_out"), c, c, 1));
    VX_TRY(b2, load_res(s.scope("block_2"), c, c));
    return AutoEncoder::Mid{b1, {n, q, k, v, p}, b2};
}

// Per-channel vector [C] as [1, 1, C] to broadcast over a feature map.
Result<ggml_tensor*> channels(Graph& g, ggml_tensor* v) { return g.reshape(v, {1, 1, v->ne[0]}); }

// A convolution of x [W, H, Cin, 1] by an F32 kernel [KW, KH, Cin, Cout],
// plus the bias [Cout], as products over bands of output rows: each band's
// column matrix (the rows of the padded input it reads, [KW·KH·Cin, W·rows])
// times the kernel, plus the bias, gives its rows of every output channel
// [W·rows, Cout], which a set writes into the output in place. The bands'
// sets form one chain, so each band's columns and product are freed before
// the next band's are made, and a band stays under the graph's longest node.
// Other kernels take ggml's direct op.
Result<ggml_tensor*> conv_bands(Graph& g, ggml_tensor* w, ggml_tensor* bias, ggml_tensor* x, int stride, int pad,
                                size_t band_bytes) {
    auto direct = [&]() -> Result<ggml_tensor*> {
        VX_TRY(y, g.conv_2d_direct(w, x, stride, stride, pad, pad, 1, 1));
        VX_TRY(b, channels(g, bias));
        return g.add(y, b);
    };
    const int64_t KW = w->ne[0], KH = w->ne[1], C = w->ne[2], OC = w->ne[3];
    if (w->type != GGML_TYPE_F32 || x->type != GGML_TYPE_F32 || x->ne[3] != 1 || x->ne[2] != C ||
        !ggml_is_contiguous(w) || !ggml_is_contiguous(x) || bias->type != GGML_TYPE_F32 ||
        !ggml_is_contiguous(bias) || ggml_nelements(bias) != OC)
        return direct();
    // A centred kernel at stride 1 pads inside the column matrix (each band
    // reads its neighbours' rows, and only the first and last band a border);
    // other forms pad the input once.
    const bool centred = stride == 1 && KW == 2 * pad + 1 && KH == 2 * pad + 1 && x->ne[1] >= KH;
    ggml_tensor* p = x;
    if (pad > 0 && !centred) {
        VX_TRY(padded, g.pad_ext(x, {pad, pad, pad, pad}));
        p = padded;
    }
    const int pw = centred ? pad : 0;
    const int64_t PW = p->ne[0] + 2 * pw, PH = p->ne[1] + 2 * pw;
    if (PW < KW || PH < KH) return direct();  // its error text
    const int64_t OW = (PW - KW) / stride + 1, OH = (PH - KH) / stride + 1, K = KW * KH * C;
    // ggml's set keeps its strides in 32 bits: one output plane must fit.
    if (size_t(OW * OH) * sizeof(float) > size_t(INT32_MAX)) return direct();
    const double row_flop = 2.0 * double(K) * double(OC) * double(OW);
    const double limit = g.params().node_flop_limit();
    int64_t rows = std::max<int64_t>(1, int64_t(band_bytes / (size_t(K * OW) * sizeof(float))));
    if (limit > 0) rows = std::min(rows, std::max<int64_t>(1, int64_t(limit / row_flop)));
    rows = std::min(rows, OH);
    const int64_t bands = (OH + rows - 1) / rows;
    ggml_context* ctx = g.ctx();
    // The graph's own room check, for the tensors made here directly.
    const size_t need = size_t(7 * bands + 4) * ggml_tensor_overhead() + ggml_graph_overhead_custom(g.params().max_nodes, false);
    if (ggml_used_mem(ctx) + need > ggml_get_mem_size(ctx))
        return std::unexpected(fmt::format(tensor::msg::kOpFailed, "conv",
                                           fmt::format(tensor::msg::kNodeLimit, g.params().max_nodes)));
    ggml_tensor* kernel = ggml_reshape_2d(ctx, w, K, OC);
    ggml_tensor* bias_row = ggml_reshape_2d(ctx, bias, 1, OC);
    const int64_t ne[] = {OW, OH, OC, 1};
    VX_TRY(out0, g.scratch(GGML_TYPE_F32, ne));
    ggml_tensor* out = out0;
    for (int64_t r0 = 0; r0 < OH; r0 += rows) {
        const int64_t n = std::min(rows, OH - r0);
        // The input rows [first, last) of the band, its padding above and
        // below, and the leading output rows that padding makes to skip.
        int64_t first = r0 * stride, last = first + (n - 1) * stride + KH, pad_h = 0, skip = 0;
        if (centred) {
            first -= pw, last -= pw;
            if (first < 0 || last > x->ne[1]) pad_h = pw;
            if (first >= 0 && pad_h > 0) skip = pw;
            first = std::max<int64_t>(first, 0), last = std::min<int64_t>(last, x->ne[1]);
        }
        ggml_tensor* band = ggml_view_4d(ctx, p, p->ne[0], last - first, C, 1, p->nb[1], p->nb[2], p->nb[3],
                                         size_t(first) * p->nb[1]);
        ggml_tensor* cols = ggml_im2col(ctx, w, band, stride, stride, pw, int(pad_h), 1, 1, true, GGML_TYPE_F32);
        const int64_t made = cols->ne[2];  // output rows, n plus any the padding adds
        if (cols->ne[1] != OW || made < skip + n)
            return std::unexpected(fmt::format(tensor::msg::kOpFailed, "conv", "band rows"));
        ggml_tensor* part = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, K, OW * made), kernel);  // [OW·made, OC]
        if (made != n) part = ggml_view_2d(ctx, part, OW * n, OC, part->nb[1], size_t(skip * OW) * sizeof(float));
        part = ggml_add(ctx, part, bias_row);
        out = ggml_set_2d_inplace(ctx, out, part, out->nb[2], size_t(r0) * out->nb[1]);
    }
    return out;
}

Result<ggml_tensor*> conv(Graph& g, const Conv& c, ggml_tensor* x, size_t band, int stride = 1, int pad = -1) {
    const int p = pad >= 0 ? pad : int(c.w->ne[0] / 2);
    return conv_bands(g, c.w, c.b, x, stride, p, band);
}

Result<ggml_tensor*> group_norm(Graph& g, const Norm& n, ggml_tensor* x, bool silu) {
    VX_TRY(y, g.group_norm(x, kGroups, kEps));
    VX_TRY(w, channels(g, n.w));
    VX_TRY(b, channels(g, n.b));
    VX_TRY(s, g.mul(y, w));
    VX_TRY(t, g.add(s, b));
    if (!silu) return t;
    return g.unary(t, GGML_UNARY_OP_SILU);
}

Result<ggml_tensor*> res_block(Graph& g, const ResBlock& r, ggml_tensor* x, size_t band) {
    VX_TRY(h1, group_norm(g, r.norm1, x, true));
    VX_TRY(c1, conv(g, r.conv1, h1, band));
    VX_TRY(h2, group_norm(g, r.norm2, c1, true));
    VX_TRY(c2, conv(g, r.conv2, h2, band));
    ggml_tensor* skip = x;
    if (r.shortcut.w) {
        VX_TRY(s, conv(g, r.shortcut, x, band));
        skip = s;
    }
    return g.add(skip, c2);
}

// Single-head attention of q, k, v [C, N] without the N × N score matrix
// (585 MB at 880²): flash attention over the queries in blocks of about the
// graph's longest node each, so a stop is also seen between them.
Result<ggml_tensor*> blocked_attention(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
    const int64_t C = q->ne[0], N = q->ne[1];
    VX_TRY(k4, g.reshape(k, {C, N, 1, 1}));
    VX_TRY(v4, g.reshape(v, {C, N, 1, 1}));
    const double flops = 4.0 * double(N) * double(N) * double(C), limit = g.params().node_flop_limit();
    const int64_t blocks = limit > 0 ? std::clamp<int64_t>(int64_t(std::ceil(flops / limit)), 1, N) : 1;
    const int64_t rows = (N + blocks - 1) / blocks;
    ggml_tensor* out = nullptr;
    for (int64_t r0 = 0; r0 < N; r0 += rows) {
        const int64_t n = std::min(rows, N - r0);
        VX_TRY(qb, g.view(q, {C, n, 1, 1}, {q->nb[1], q->nb[1] * size_t(n), q->nb[1] * size_t(n)}, size_t(r0) * q->nb[1]));
        VX_TRY(o, g.flash_attn_ext(qb, k4, v4, nullptr, 1.0f / std::sqrt(float(C))));  // [C, 1, n, 1]
        VX_TRY(flat, g.reshape(o, {C, n}));
        if (!out) {
            out = flat;
            continue;
        }
        VX_TRY(joined, g.concat(out, flat, 1));
        out = joined;
    }
    return out;
}

// Single-head attention over the W·H positions of x [W, H, C, 1].
Result<ggml_tensor*> attn_block(Graph& g, const AutoEncoder::Attn& a, ggml_tensor* x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    VX_TRY(h, group_norm(g, a.norm, x, false));
    VX_TRY(flat, g.reshape(h, {W * H, C}));
    VX_TRY(tp, g.permute(flat, 1, 0, 2, 3));
    VX_TRY(tokens, g.cont(tp));  // [C, N]
    auto proj = [&](const Conv& c, ggml_tensor* t) -> Result<ggml_tensor*> {
        VX_TRY(w, g.reshape(c.w, {C, C}));
        return tensor::linear(g, w, c.b, t);
    };
    VX_TRY(q, proj(a.q, tokens));
    VX_TRY(k, proj(a.k, tokens));
    VX_TRY(v, proj(a.v, tokens));
    VX_TRY(o, blocked_attention(g, q, k, v));
    VX_TRY(p, proj(a.proj, o));  // [C, N]
    VX_TRY(back, g.permute(p, 1, 0, 2, 3));
    VX_TRY(bc, g.cont(back));
    VX_TRY(map, g.reshape(bc, {W, H, C, 1}));
    return g.add(x, map);
}

Result<ggml_tensor*> mid(Graph& g, const AutoEncoder::Mid& m, ggml_tensor* x, size_t band) {
    VX_TRY(a, res_block(g, m.block1, x, band));
    VX_TRY(b, attn_block(g, m.attn, a));
    return res_block(g, m.block2, b, band);
}

// Nearest-neighbour ×2: each column, then each row, repeated once.
Result<ggml_tensor*> upsample(Graph& g, ggml_tensor* x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    VX_TRY(cols, g.reshape(x, {1, W, H, C}));
    VX_TRY(c2, g.concat(cols, cols, 0));
    VX_TRY(rows, g.reshape(c2, {2 * W, 1, H, C}));
    VX_TRY(r2, g.concat(rows, rows, 1));
    return g.reshape(r2, {2 * W, 2 * H, C, 1});
}

Result<ggml_tensor*> input_map(Graph& g, const HostTensor& t) {
    const std::vector<int64_t> ne(t.shape.rbegin(), t.shape.rend());
    return g.input_f32(ne, t.values);
}

Result<HostTensor> run_map(Graph& g, tensor::Runner& runner, ggml_tensor* out, std::stop_token stop) {
    g.output(out);
    if (auto ok = runner.compute(g, stop); !ok) return std::unexpected(ok.error());
    VX_TRY(values, tensor::read_f32(out));
    return HostTensor{{1, out->ne[2], out->ne[1], out->ne[0]}, std::move(values)};
}

// Room for the bands of every convolution at large sides (a 1024² decode
// has about 9,000 nodes).
tensor::GraphParams map_params(const tensor::Runner& runner) {
    tensor::GraphParams p = runner.graph_params();
    p.max_nodes = std::max<size_t>(p.max_nodes, 65536);
    return p;
}

bool is_map(const HostTensor& t, size_t channels, size_t multiple) {
    return t.shape.size() == 4 && t.shape[0] == 1 && t.shape[1] == int64_t(channels) && t.shape[2] > 0 &&
           t.shape[3] > 0 && t.shape[2] % int64_t(multiple) == 0 && t.shape[3] % int64_t(multiple) == 0 &&
           t.values.size() == size_t(t.shape[1] * t.shape[2] * t.shape[3]);
}

}  // namespace

Result<AutoEncoder> AutoEncoder::load(std::shared_ptr<tensor::WeightFile> file, const AutoEncoderConfig& c) {
    AutoEncoder ae;
    ae.config_ = c;
    const WeightStore root(file);
    const size_t levels = c.multipliers.size();
    const size_t top = c.base * c.multipliers.back();

    const WeightStore enc = root.scope("encoder");
    VX_TRY(ein, load_conv(enc.scope("conv_in"), c.in_channels, c.base, 3));
    ae.encoder_.conv_in = ein;
    size_t width = c.base;
    for (size_t i = 0; i < levels; ++i) {
        const WeightStore s = enc.scope(fmt::format("down.{}", i));
        Level level;
        const size_t out = c.base * c.multipliers[i];
        for (size_t j = 0; j < c.res_blocks; ++j) {
            VX_TRY(r, load_res(s.scope(fmt::format("block.{}", j)), width, out));
            level.blocks.push_back(r);
            width = out;
        }
        if (i + 1 < levels) {
            VX_TRY(d, load_conv(s.scope("downsample.conv"), width, width, 3));
            level.resample = d;
        }
        ae.encoder_.levels.push_back(std::move(level));
    }
    VX_TRY(em, load_mid(enc.scope("mid"), top));
    ae.encoder_.mid = em;
    VX_TRY(en, load_norm(enc.scope("norm_out"), top));
    VX_TRY(eo, load_conv(enc.scope("conv_out"), top, 2 * c.z_channels, 3));
    ae.encoder_.norm_out = en;
    ae.encoder_.conv_out = eo;

    const WeightStore dec = root.scope("decoder");
    VX_TRY(din, load_conv(dec.scope("conv_in"), c.z_channels, top, 3));
    ae.decoder_.conv_in = din;
    VX_TRY(dm, load_mid(dec.scope("mid"), top));
    ae.decoder_.mid = dm;
    ae.decoder_.levels.resize(levels);
    width = top;
    for (size_t i = levels; i-- > 0;) {
        const WeightStore s = dec.scope(fmt::format("up.{}", i));
        Level& level = ae.decoder_.levels[i];
        const size_t out = c.base * c.multipliers[i];
        for (size_t j = 0; j <= c.res_blocks; ++j) {
            VX_TRY(r, load_res(s.scope(fmt::format("block.{}", j)), width, out));
            level.blocks.push_back(r);
            width = out;
        }
        if (i != 0) {
            VX_TRY(u, load_conv(s.scope("upsample.conv"), width, width, 3));
            level.resample = u;
        }
    }
    VX_TRY(dn, load_norm(dec.scope("norm_out"), c.base));
    VX_TRY(dout, load_conv(dec.scope("conv_out"), c.base, c.out_channels, 3));
    ae.decoder_.norm_out = dn;
    ae.decoder_.conv_out = dout;
    ae.file_ = std::move(file);
    return ae;
}

Result<HostTensor> AutoEncoder::decode(tensor::Runner& runner, const HostTensor& latents, std::stop_token stop) const {
    if (!is_map(latents, config_.z_channels, 1))
        return std::unexpected(fmt::format(msg::kMapShape, "latents", tensor::shape_text(latents.shape),
                                           config_.z_channels, 1));
    HostTensor z = latents;
    for (float& v : z.values) v = v / config_.scale_factor + config_.shift_factor;
    Graph g(map_params(runner));
    const size_t band = config_.band_bytes;
    VX_TRY(x0, input_map(g, z));
    VX_TRY(x1, conv(g, decoder_.conv_in, x0, band));
    VX_TRY(m, mid(g, decoder_.mid, x1, band));
    ggml_tensor* x = m;
    for (size_t i = decoder_.levels.size(); i-- > 0;) {
        const Level& level = decoder_.levels[i];
        for (const ResBlock& r : level.blocks) {
            VX_TRY(y, res_block(g, r, x, band));
            x = y;
        }
        if (level.resample.w) {
            VX_TRY(u, upsample(g, x));
            VX_TRY(y, conv(g, level.resample, u, band));
            x = y;
        }
    }
    VX_TRY(n, group_norm(g, decoder_.norm_out, x, true));
    VX_TRY(out, conv(g, decoder_.conv_out, n, band));
    VX_TRY(picture, run_map(g, runner, out, stop));
    if (!tensor::all_finite(picture.values)) return std::unexpected(std::string(msg::kPictureNotFinite));
    return picture;
}

Result<HostTensor> AutoEncoder::encode(tensor::Runner& runner, const HostTensor& picture, std::stop_token stop) const {
    const size_t down = size_t(1) << (encoder_.levels.size() - 1);
    if (!is_map(picture, config_.in_channels, down))
        return std::unexpected(fmt::format(msg::kMapShape, "picture", tensor::shape_text(picture.shape),
                                           config_.in_channels, down));
    Graph g(map_params(runner));
    const size_t band = config_.band_bytes;
    VX_TRY(x0, input_map(g, picture));
    VX_TRY(x1, conv(g, encoder_.conv_in, x0, band));
    ggml_tensor* x = x1;
    for (const Level& level : encoder_.levels) {
        for (const ResBlock& r : level.blocks) {
            VX_TRY(y, res_block(g, r, x, band));
            x = y;
        }
        if (level.resample.w) {
            VX_TRY(p, g.pad_ext(x, {0, 1, 0, 1}));  // right and bottom only, then stride 2
            VX_TRY(y, conv(g, level.resample, p, band, 2, 0));
            x = y;
        }
    }
    VX_TRY(m, mid(g, encoder_.mid, x, band));
    VX_TRY(n, group_norm(g, encoder_.norm_out, m, true));
    VX_TRY(moments, conv(g, encoder_.conv_out, n, band));  // [w, h, 2z]: mean, then log-variance
    const int64_t zc = int64_t(config_.z_channels);
    VX_TRY(mean, g.view(moments, {moments->ne[0], moments->ne[1], zc, 1}, {moments->nb[1], moments->nb[2], moments->nb[3]}, 0));
    VX_TRY(mc, g.cont(mean));
    VX_TRY(z, run_map(g, runner, mc, stop));
    for (float& v : z.values) v = config_.scale_factor * (v - config_.shift_factor);
    return z;
}

}  // namespace vx::plugins::image::encoders
