// The flow model of vx/plugins/cosyvoice/flow_model.h: loading its pieces
// from one file in order, the token embedding, mu, the speaker vector and the
// guided Euler solve (the state stays on the host between estimator passes,
// the estimator's graph built once for all the steps).
#include "vx/plugins/cosyvoice/flow_model.h"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "failures.h"
#include "qwen2/layers.h"
#include "vx/log.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::plugins::cosyvoice {
namespace {

using tensor::Graph;
using tensor::WeightStore;

// Holds the stages of the flow model, which a caller chains through host tensors. Token ids become
// [1, T, W] embeddings, flow_encode turns those into a [1, mel, 2T] mu, project_speaker makes a
// [1, mel] vector, and solve_flow_euler moves noise towards the result under their guidance. The
// stages share the loaded model, which they just read, and the runner passed to them. Inputs are
// checked on the host before a graph is built. count multiplies sizes as size_t, so its callers
// rule out negative sizes first.
size_t count(const Shape& shape) {
    size_t n = 1;
    for (int64_t d : shape) n *= size_t(d);
    return n;
}

// One graph with one input of ggml sizes `ne` and the output `build` makes of it.
template <class Build>
Result<std::vector<float>> run_one(tensor::Runner& runner, std::span<const int64_t> ne, std::span<const float> values,
                                   std::stop_token stop, Build&& build) {
    // The graph lives for this one call, so the output is copied to the host before returning. The
    // values come back flat, and the caller attaches the shape.
    Graph g(runner.graph_params());
    VX_TRY(in, g.input_f32(ne, values));
    VX_TRY(out, build(g, in));
    g.output(out);
    if (auto ok = runner.compute(g, std::move(stop)); !ok) return fail(ok.error());
    return tensor::read_f32(out);
}

// a [1, ...] with a second row of zeros: [2, ...]. Other shapes are left as
// they are, for the estimator's check to refuse.
HostTensor with_zero_row(const HostTensor& a) {
    HostTensor two = a;
    if (a.shape.empty() || a.shape[0] != 1) return two;
    two.shape[0] = 2;
    // The batch axis is outermost, so the second row is simply appended: [1, 2, 3] with 6 values
    // becomes [2, 2, 3] with 12, the last 6 zero.
    two.values.resize(2 * a.values.size(), 0.0f);
    return two;
}

}  // namespace

// Looks tensors up in file order and returns at the first failure, so a partly filled model is
// never handed out.
Result<FlowModel> load_flow_model(const std::filesystem::path& path, const FlowModelGeometry& geo) {
    auto file = tensor::WeightFile::open(path);
    if (!file) return fail(fmt::format(msg::kFlowLoad, file.error()));
    const WeightStore store(*file);
    const int64_t W = geo.encoder.width, mel = geo.estimator.mel;
    FlowModel m;
    m.geometry = geo;
    m.file = *file;
    auto get = [&](const Shape& shape, std::string_view name) { return weight_f32(store, shape, name); };
    VX_TRY(embedding, get({geo.vocabulary, W}, "input_embedding.weight"));
    VX_TRY(spk_w, get({mel, geo.speaker}, "spk_embed_affine_layer.weight"));
    VX_TRY(spk_b, get({mel}, "spk_embed_affine_layer.bias"));
    // The encoder's own names carry no prefix; the scope supplies it here, as the one below does
    // for the estimator.
    auto encoder = load_flow_encoder(store.scope("encoder"), geo.encoder);
    if (!encoder) return fail(encoder.error());
    VX_TRY(proj_w, get({mel, W}, "encoder_proj.weight"));
    VX_TRY(proj_b, get({mel}, "encoder_proj.bias"));
    auto estimator = load_flow_estimator(store.scope("decoder.estimator"), geo.estimator);
    if (!estimator) return fail(estimator.error());
    m.input_embedding = embedding;
    m.spk_embed_affine_layer = {spk_w, spk_b};
    m.encoder = std::move(*encoder);
    m.encoder_proj = {proj_w, proj_b};
    m.estimator = std::move(*estimator);
    VX_DEBUG(kFlowTarget, msg::kFlowLoaded, path.string(), (*file)->entries().size());
    return m;
}

// Looks up one embedding row per id. It builds its own graph instead of using run_one because the
// input is integers.
Result<HostTensor> embed_flow_tokens(const FlowModel& model, tensor::Runner& runner, std::span<const uint32_t> ids,
                                     std::stop_token stop) {
    const int64_t W = model.geometry.encoder.width, vocab = model.geometry.vocabulary;
    if (ids.empty()) return fail(std::string(msg::kFlowNoTokens));
    // Compared in 64 bits before the narrowing to int32 below, so with a vocabulary that fits
    // int32 a huge id is refused here rather than becoming a negative row index.
    for (uint32_t id : ids)
        if (int64_t(id) >= vocab) return fail(fmt::format(msg::kFlowTokenRange, id, vocab));
    Graph g(runner.graph_params());
    const std::vector<int32_t> rows(ids.begin(), ids.end());
    const int64_t ne[1] = {int64_t(ids.size())};
    VX_TRY(idx, g.input_i32(ne, rows));
    VX_TRY(out, g.get_rows(model.input_embedding, idx));
    g.output(out);
    if (auto ok = runner.compute(g, std::move(stop)); !ok) return fail(ok.error());
    auto values = tensor::read_f32(out);
    if (!values) return fail(values.error());
    return HostTensor{{1, int64_t(ids.size()), W}, std::move(*values)};
}

// Runs the encoder and the projection in one graph. The final transpose makes time the innermost
// axis, so 50 tokens give [1, mel, 100], the layout solve_flow_euler expects for mu.
Result<HostTensor> flow_encode(const FlowModel& model, tensor::Runner& runner, const HostTensor& x,
                               std::stop_token stop) {
    const int64_t W = model.geometry.encoder.width, mel = model.geometry.estimator.mel;
    if (x.shape.size() != 3 || x.shape[0] != 1 || x.shape[2] != W || x.shape[1] < 0 || x.values.size() != count(x.shape))
        return fail(fmt::format(msg::kEncoderInput, tensor::shape_text(x.shape), x.values.size(), W));
    if (x.shape[1] == 0) return fail(std::string(msg::kEncoderNoTokens));
    const int64_t T = x.shape[1];
    const int64_t ne[2] = {W, T};
    auto values = run_one(runner, ne, x.values, std::move(stop), [&](Graph& g, ggml_tensor* in) -> Result<ggml_tensor*> {
        VX_TRY(h, flow_encoder_graph(g, model.encoder, in));
        VX_TRY(p, linear(g, model.encoder_proj.weight, model.encoder_proj.bias, h));  // [mel, 2T]
        return transposed(g, p);
    });
    if (!values) return fail(values.error());
    return HostTensor{{1, mel, 2 * T}, std::move(*values)};
}

// Scales the vector to unit length on the host, then applies the affine layer. The input (3, 4)
// would become (0.6, 0.8), so its original magnitude has no effect beyond rounding.
Result<HostTensor> project_speaker(const FlowModel& model, tensor::Runner& runner, const HostTensor& embedding,
                                   std::stop_token stop) {
    const int64_t n = model.geometry.speaker, mel = model.geometry.estimator.mel;
    if (embedding.shape != Shape{1, n} || embedding.values.size() != size_t(n))
        return fail(fmt::format(msg::kSpeakerInput, tensor::shape_text(embedding.shape), n));
    std::vector<float> x = embedding.values;
    float sum = 0.0f;
    for (float v : x) sum += v * v;
    // A zero vector is passed on as it is, which avoids 0 / 0; the layer then yields its bias
    // alone.
    if (sum > 0.0f) {
        const float norm = std::sqrt(sum);
        for (float& v : x) v /= norm;
    }
    const int64_t ne[1] = {n};
    auto values = run_one(runner, ne, x, std::move(stop), [&](Graph& g, ggml_tensor* in) {
        return linear(g, model.spk_embed_affine_layer.weight, model.spk_embed_affine_layer.bias, in);
    });
    if (!values) return fail(values.error());
    return HostTensor{{1, mel}, std::move(*values)};
}

// Gives steps + 1 times from 0 to 1, spaced as 1 - cos(j / steps * pi / 2), so early steps are
// shorter than late ones. Four steps give about 0, 0.076, 0.293, 0.617, 1. A count of zero or less
// gives just the starting 0.
std::vector<double> flow_times(int steps) {
    std::vector<double> t(size_t(std::max(steps, 0)) + 1, 0.0);
    for (int j = 1; j <= steps; ++j) t[size_t(j)] = 1.0 - std::cos(double(j) / double(steps) * std::numbers::pi / 2.0);
    return t;
}

// Integrates from noise at time 0 to time 1 with explicit Euler steps. With steps of zero or less
// the loop does not run and the noise comes back unchanged.
Result<HostTensor> solve_flow_euler(const FlowModel& model, tensor::Runner& runner, const HostTensor& mu,
                                    const HostTensor& speaker, const HostTensor& cond, int steps,
                                    const NoiseSource& noise, std::stop_token stop) {
    const int64_t mel = model.geometry.estimator.mel;
    if (mu.shape.size() != 3 || mu.shape[0] != 1 || mu.shape[1] != mel || mu.shape[2] < 1 ||
        mu.values.size() != count(mu.shape))
        return fail(fmt::format(msg::kEstimatorInput, "mu", tensor::shape_text(mu.shape), mu.values.size(),
                                fmt::format("[1, {}, T]", mel)));
    const int64_t T = mu.shape[2];
    // The noise source is called once, for the whole starting state, and its length is checked
    // because the loop indexes x by mu's size.
    HostTensor x{mu.shape, noise(mu.values.size())};
    if (x.values.size() != mu.values.size())
        return fail(fmt::format(msg::kEstimatorInput, "noise", tensor::shape_text(mu.shape), x.values.size(),
                                tensor::shape_text(mu.shape)));
    // Each step's conditioned and unconditioned passes are one pass over a
    // batch of two rows (the second with zero mu, speaker and cond), on one
    // graph built for the first step and computed again for the others.
    const size_t n = mu.values.size();
    const HostTensor mask{{1, 1, T}, std::vector<float>(size_t(T), 1.0f)};
    // Built once, since mu, speaker and cond stay the same through the solve; x2 and the time are
    // what change between steps.
    const HostTensor mu2 = with_zero_row(mu), spks2 = with_zero_row(speaker), cond2 = with_zero_row(cond);
    HostTensor x2{{2, mel, T}, std::vector<float>(2 * n)};
    EstimatorGraph estimator(model.estimator);
    const std::vector<double> times = flow_times(steps);
    for (int k = 1; k <= steps; ++k) {
        // Checked before each pass. The token is copied into forward rather than moved, because
        // later steps need it again.
        if (stop.stop_requested()) return fail(std::string(tensor::msg::kCancelled));
        // The estimator sees the time at the start of the interval, so the last pass runs just
        // before 1 and never at 1 itself.
        const HostTensor t{{1}, {static_cast<float>(times[size_t(k - 1)])}};
        // Both rows hold the same state; the conditioning is what tells them apart.
        std::copy(x.values.begin(), x.values.end(), x2.values.begin());
        std::copy(x.values.begin(), x.values.end(), x2.values.begin() + std::ptrdiff_t(n));
        auto v = estimator.forward(runner, x2, mask, mu2, t, spks2, cond2, stop);
        if (!v) return fail(v.error());
        // Row 0 is the conditioned result and row 1 the unconditioned one, starting n values
        // later.
        const float* vc = v->values.data();
        const float* vu = vc + n;
        // Subtracted in double and narrowed afterwards, which keeps small early steps accurate.
        // Step 2 of 4 is about 0.293 - 0.076 = 0.217.
        const float dt = static_cast<float>(times[size_t(k)] - times[size_t(k - 1)]);
        const float wc = static_cast<float>(kGuidanceConditioned), wu = static_cast<float>(kGuidanceUnconditioned);
        // The unconditioned part is subtracted, so wu is given as a positive weight. With, say, wc
        // 2, wu 1, vc 0.5, vu 0.3 and dt 0.1, x grows by 0.1 * (1.0 - 0.3) = 0.07. Where both rows
        // agree on v, the change is dt * (wc - wu) * v.
        for (size_t i = 0; i < n; ++i) x.values[i] += dt * (wc * vc[i] - wu * vu[i]);
    }
    return x;
}

}  // namespace vx::plugins::cosyvoice
