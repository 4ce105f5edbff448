// The reference-picture encoder of vx/image_encoders/redux.h: loading the
// tower and the projection from their two files, the one graph of an
// encoding (the 729 × 1152 tower output stays inside it), and the statistics
// behind the diagnostic lines.
#include "vx/image_encoders/redux.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "layers.h"
#include "vx/image_encoders/encoders_messages.h"

namespace vx::plugins::image::encoders {

using tensor::Graph;
using tensor::Result;
using tensor::WeightStore;

// Turns one reference picture into conditioning tokens and reports on the way what the numbers
// look like. load refuses a bad head count, then reads every tensor with its expected shape, so
// forward can build its graph without checking weights again. forward cuts the picture into
// patches, adds positions, runs the layers and projects the result up and down; encode calls it
// and adds the all-zero position ids. The statistics cover just the first token, the first
// shape[2] values in C order, and a tensor they refuse gives no line instead of an error.
std::optional<TokenStats> first_token_stats(const HostTensor& t) {
    if (t.shape.size() != 3 || t.shape[0] < 1 || t.shape[1] < 1 || t.shape[2] < 1) return std::nullopt;
    const size_t n = size_t(t.shape[2]);
    if (t.values.size() < n) return std::nullopt;
    double sum = 0;
    // The limits start inverted, so the first ordinary value replaces both.
    TokenStats s{0, 0, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    for (size_t i = 0; i < n; ++i) {
        const float v = t.values[i];
        sum += v;
        if (v < s.min) s.min = v;  // false for NaN: skipped
        if (v > s.max) s.max = v;
    }
    s.mean = sum / double(n);
    double dev = 0;
    // A second pass, because the deviations need the finished mean. For 1, 2, 3, 4 the mean is
    // 2.5, the squares add up to 5, and 5 / 4 = 1.25 gives a std of about 1.118.
    for (size_t i = 0; i < n; ++i) dev += (double(t.values[i]) - s.mean) * (double(t.values[i]) - s.mean);
    s.std = std::sqrt(dev / double(n));
    return s;
}

std::optional<std::string> redux_diag_line(std::string_view name, const HostTensor& t) {
    const auto s = first_token_stats(t);
    if (!s) return std::nullopt;
    return fmt::format(msg::kReduxDiag, name, tensor::shape_text(t.shape), s->mean, s->std, s->min, s->max);
}

namespace {

void redux_diag(std::string_view name, const HostTensor& t) {
    if (auto line = redux_diag_line(name, t)) std::fprintf(stderr, "%s\n", line->c_str());
}

}  // namespace

Result<ReduxEncoder> ReduxEncoder::load(std::shared_ptr<tensor::WeightFile> siglip,
                                        std::shared_ptr<tensor::WeightFile> redux, const ReduxConfig& c) {
    const SiglipConfig& v = c.siglip;
    // The zero test has to come first, since the remainder by zero heads would be undefined.
    if (v.heads == 0 || v.width % v.heads != 0) return std::unexpected(fmt::format(msg::kHeads, v.width, v.heads));
    ReduxEncoder e;
    e.config_ = c;
    const WeightStore tower = WeightStore(siglip).scope("vision_model");
    const int64_t w = int64_t(v.width), p = int64_t(v.patch);
    VX_TRY(pw, tower.get({w, int64_t(v.channels), p, p}, "embeddings.patch_embedding.weight"));
    VX_TRY(pb, tower.get({w}, "embeddings.patch_embedding.bias"));
    // One row for each token, so the configured image size and patch must match the file or the
    // shape check fails here.
    VX_TRY(pos, tower.get({int64_t(v.tokens()), w}, "embeddings.position_embedding.weight"));
    e.patch_ = {pw, pb};
    e.position_ = pos;
    for (size_t i = 0; i < v.layers; ++i) {
        VX_TRY(layer, detail::load_prenorm(tower.scope(fmt::format("encoder.layers.{}", i)), w, int64_t(v.ff)));
        e.layers_.push_back(layer);
    }
    VX_TRY(post, detail::load_affine(tower.scope("post_layernorm"), 0, w));
    e.post_norm_ = post;
    const WeightStore proj(redux);
    VX_TRY(up, detail::load_affine(proj.scope("redux_up"), w, int64_t(c.hidden)));
    VX_TRY(down, detail::load_affine(proj.scope("redux_down"), int64_t(c.hidden), int64_t(c.out)));
    e.up_ = up;
    e.down_ = down;
    // Moved only after the last read. The encoder shares ownership of both files because its
    // members refer to tensors that came from them.
    e.siglip_file_ = std::move(siglip);
    e.redux_file_ = std::move(redux);
    return e;
}

Result<HostTensor> ReduxEncoder::forward(tensor::Runner& runner, const HostTensor& picture, std::stop_token stop) const {
    const SiglipConfig& v = config_.siglip;
    const int64_t side = int64_t(v.image_size);
    const tensor::Shape want{1, int64_t(v.channels), side, side};
    // The value count is checked besides the shape, as the two are stored separately: [1, 3, 28,
    // 28] needs 2352 values.
    if (picture.shape != want || picture.values.size() != size_t(side * side) * v.channels)
        return std::unexpected(fmt::format(msg::kPictureShape, tensor::shape_text(picture.shape), tensor::shape_text(want)));
    const int64_t n = int64_t(v.tokens()), w = int64_t(v.width);

    Graph g(runner.graph_params());
    // ggml lists the fastest axis first, so [1, 3, 28, 28] becomes [28, 28, 3, 1]. The values
    // themselves stay in place.
    const std::vector<int64_t> ne(picture.shape.rbegin(), picture.shape.rend());
    VX_TRY(img, g.input_f32(ne, picture.values));
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = int32_t(i);
    const int64_t n_pos[] = {n};
    VX_TRY(pos_t, g.input_i32(n_pos, positions));
    const int p = int(v.patch);
    // A stride equal to the kernel side and no padding make the patches disjoint, one output cell
    // each.
    VX_TRY(patches, g.conv_2d_direct(patch_.w, img, p, p, 0, 0, 1, 1));  // [side/p, side/p, w, 1]
    VX_TRY(flat, g.reshape(patches, {n, w}));
    // The convolution leaves the features on the outer axis, while the bias, the position rows and
    // the layers need them innermost. The permute only changes the view; cont then writes the
    // values out in that order.
    VX_TRY(tp, g.permute(flat, 1, 0, 2, 3));
    VX_TRY(tokens, g.cont(tp));  // [w, n], row-major over the patch grid
    VX_TRY(biased, g.add(tokens, patch_.b));
    VX_TRY(pe, g.get_rows(position_, pos_t));
    VX_TRY(x0, g.add(biased, pe));
    ggml_tensor* x = x0;
    for (const PreNormLayer& layer : layers_) {
        VX_TRY(y, detail::prenorm_layer(g, layer, x, int64_t(v.heads), v.eps, nullptr, GGML_UNARY_OP_GELU));
        x = y;
    }
    VX_TRY(tower, detail::layer_norm(g, x, post_norm_, v.eps));
    VX_TRY(up, tensor::linear(g, up_.w, up_.b, tower));
    VX_TRY(act, g.unary(up, GGML_UNARY_OP_SILU));
    VX_TRY(out, tensor::linear(g, down_.w, down_.b, act));
    // Has to be marked before the run: ggml may reuse the memory of an intermediate result, and
    // the tower output is read back below.
    g.output(tower);
    VX_TRY(emb, detail::run_tokens(g, runner, out, stop));
    VX_TRY(tower_values, tensor::read_f32(tower));
    // Reached only after a successful run and read, so a failed or cancelled encoding writes
    // neither line.
    redux_diag("siglip_out", HostTensor{{1, n, w}, std::move(tower_values)});
    redux_diag("redux_emb", emb);
    return emb;
}

Result<ReduxTokens> ReduxEncoder::encode(tensor::Runner& runner, const HostTensor& picture, std::stop_token stop) const {
    VX_TRY(tokens, forward(runner, picture, stop));
    // Taken before tokens is moved into the result. Four tokens give ids of shape [1, 4, 3],
    // twelve zeros.
    const int64_t n = tokens.shape[1];
    HostTensor ids{{1, n, 3}, std::vector<float>(size_t(n) * 3, 0.0f)};
    return ReduxTokens{std::move(tokens), std::move(ids)};
}

}  // namespace vx::plugins::image::encoders
