// The image engine's encoders at real width on random weights (values do not
// change the time): T5-XXL as one block at 256 tokens, reported ×24 (about
// 2.4 TFLOP for the whole encoder); CLIP-L's text model at 77 tokens; the SigLIP tower with the Redux projection
// at 729 tokens; the autoencoder's decoder at 512² and 880²; and one 3 × 3
// convolution of 128 channels at 512², direct against im2col (whose column
// matrix is what the autoencoder avoids). Each reports seconds and the
// process's peak RSS; weights are safetensors files written once under /tmp.
//
//   bench_image_encoders [--benchmark_filter=...]
#include <ggml.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "vx/image_encoders/autoencoder.h"
#include "vx/image_encoders/clip.h"
#include "vx/image_encoders/redux.h"
#include "vx/image_encoders/t5.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/threads.h"
#include "vx/tensor/weights.h"

namespace fs = std::filesystem;
using namespace vx::plugins::image::encoders;
using namespace vx::tensor;
using Clock = std::chrono::steady_clock;

namespace {

// One count for the tensor runners, the bare ggml backend and the reported counter, so the figures
// of all rows compare.
int threads() { return vx::tensor::engine_threads(); }

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark of the whole
// process and never falls, so a row shows at least the peak of the rows before it; run one
// benchmark through the filter to see its own.
double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

struct Spec {
    std::string name;
    Shape shape;  // outer axis first
    // Counts for shapes of two or more axes; write_file stores a one-axis tensor as F32 whatever
    // stands here.
    ggml_type type = GGML_TYPE_F32;
};

// A linear congruential generator with a fixed seed, so each call yields the same sequence. The
// product wraps at 32 bits by design; the top 24 bits, which a float holds exactly, are scaled to
// [0, 1) and centred, so an amplitude of 2 gives values in [-1, 1).
std::vector<float> values(int64_t n, float amplitude) {
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t s = 7;
    for (auto& x : v) x = amplitude * (float((s = s * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f);
    return v;
}

// A safetensors file of the tensors (GGUF names stop at 63 bytes, T5's are
// longer): one block of rows of random values repeated (F32 or F16),
// vectors at 1.
// The files written by this run, removed when it ends (a mapping outlives the name).
struct Written {
    std::vector<fs::path> paths;
    ~Written() {
        for (const auto& p : paths) fs::remove(p);
    }
} g_written;

// Layout: eight bytes of header length, the JSON header, then the tensors' data in the order of
// the specs. A file that already exists is returned as it is, without comparing specs, so each
// list of specs needs a name of its own; the process id in the path keeps separate runs apart.
fs::path write_file(const std::string& name, const std::vector<Spec>& specs) {
    const fs::path path = fs::temp_directory_path() / fmt::format("vx_bench_encoders_{}_{}.safetensors", getpid(), name);
    if (fs::exists(path)) return path;
    std::string header = "{";
    size_t offset = 0;
    std::vector<size_t> sizes;
    for (const Spec& s : specs) {
        const ggml_type type = s.shape.size() == 1 ? GGML_TYPE_F32 : s.type;
        int64_t n = 1;
        for (int64_t d : s.shape) n *= d;
        const size_t bytes = size_t(n) * ggml_type_size(type);
        // Offsets count from the end of the header, and the second is one past the tensor's last
        // byte. A comma goes before each entry but the first, which finds only the opening brace
        // in the header. Any type but F16 is labelled F32, so specs must keep to these two.
        header += fmt::format("{}\"{}\":{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}",
                              header.size() > 1 ? "," : "", s.name, type == GGML_TYPE_F16 ? "F16" : "F32",
                              fmt::join(s.shape, ","), offset, offset + bytes);
        offset += bytes;
        sizes.push_back(bytes);
    }
    header += "}";
    // Spaces are legal after the JSON and bring the header to a multiple of 8, so the data starts
    // aligned: 125 bytes get 3 spaces, 128 get none.
    header.append((8 - header.size() % 8) % 8, ' ');
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    const uint64_t len = header.size();
    std::fwrite(&len, 8, 1, f);
    std::fwrite(header.data(), 1, header.size(), f);
    for (size_t i = 0; i < specs.size(); ++i) {
        const Spec& s = specs[i];
        const bool vector = s.shape.size() == 1;
        // total counts elements, not bytes; row is the innermost axis, which for a convolution is
        // just the kernel width.
        const int64_t row = s.shape.back(), total = int64_t(sizes[i] / (vector ? 4 : ggml_type_size(s.type)));
        // The inputs that feed one output: for a {128, 128, 3, 3} kernel, 147456 / 128 = 1152.
        const int64_t fan_in = total / s.shape.front();
        // At most 64 rows are generated and then repeated, which keeps the writing of large
        // matrices quick and small in memory. A {512, 4096} matrix has 2097152 values, so a block
        // of 262144 is written 8 times.
        const int64_t block = std::min<int64_t>(total, row * 64);
        // Values lie within ±1 / sqrt(fan_in), a variance of 1 / (3 · fan_in), so a sum over
        // fan_in inputs of unit size stays near unit size instead of growing layer by layer. At a
        // fan-in of 4096 the amplitude is 2 / 64 = 0.03125.
        const auto v = vector ? std::vector<float>(size_t(block), 1.0f) : values(block, 2.0f / std::sqrt(float(fan_in)));
        std::vector<uint8_t> bytes(size_t(block) * (vector || s.type != GGML_TYPE_F16 ? 4 : 2));
        if (!vector && s.type == GGML_TYPE_F16)
            ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), block);
        else
            std::memcpy(bytes.data(), v.data(), bytes.size());
        // The last write is cut to what is left when total is not a multiple of the block; the
        // final factor is the element size, 4 or 2 bytes.
        for (int64_t at = 0; at < total; at += block)
            std::fwrite(bytes.data(), 1, size_t(std::min(block, total - at)) * (bytes.size() / size_t(block)), f);
    }
    g_written.paths.push_back(path);
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path.string());
    return path;
}

std::shared_ptr<WeightFile> open(const fs::path& p) {
    auto f = WeightFile::open(p);
    if (!f) throw std::runtime_error(f.error());
    return *f;
}

// The weight is {out, in}, as a safetensors file stores a matrix, outer axis first. The bias is a
// vector and so becomes F32 even beside an F16 weight.
void linear(std::vector<Spec>& s, const std::string& p, int64_t in, int64_t out, ggml_type type, bool bias = true) {
    s.push_back({p + ".weight", {out, in}, type});
    if (bias) s.push_back({p + ".bias", {out}});
}

// One T5-XXL block (with the position-bias table), F16 as in the real file; a
// short vocabulary, since the embedding lookup costs nothing.
std::shared_ptr<WeightFile> t5_block() {
    // A function-local static: the file is written and opened on the first call, and later calls
    // share the same handle. The other weight builders below work the same way.
    static auto f = [] {
        const T5Config c;
        // Attention works at heads × d_kv, which need not equal d_model: q, k and v map d to
        // inner, and o maps back.
        const int64_t d = int64_t(c.d_model), inner = int64_t(c.heads * c.d_kv), ff = int64_t(c.d_ff);
        // The 256 rows of the embedding must equal the vocab that BM_T5Xxl24Blocks sets in its
        // config.
        std::vector<Spec> s{{"shared.weight", {256, d}, GGML_TYPE_F16}, {"encoder.final_layer_norm.weight", {d}}};
        const std::string p = "encoder.block.0.layer.";
        s.push_back({p + "0.layer_norm.weight", {d}});
        for (const char* n : {"q", "k", "v"}) linear(s, p + "0.SelfAttention." + n, d, inner, GGML_TYPE_F16, false);
        linear(s, p + "0.SelfAttention.o", inner, d, GGML_TYPE_F16, false);
        s.push_back({p + "0.SelfAttention.relative_attention_bias.weight", {int64_t(c.buckets), int64_t(c.heads)}});
        s.push_back({p + "1.layer_norm.weight", {d}});
        // The feed-forward part is gated: wi_0 and wi_1 both widen d to ff, their results are
        // multiplied, and wo narrows the product back to d.
        linear(s, p + "1.DenseReluDense.wi_0", d, ff, GGML_TYPE_F16, false);
        linear(s, p + "1.DenseReluDense.wi_1", d, ff, GGML_TYPE_F16, false);
        linear(s, p + "1.DenseReluDense.wo", ff, d, GGML_TYPE_F16, false);
        return open(write_file("t5", s));
    }();
    return f;
}

// `layers` pre-norm transformer layers under `prefix`.N (CLIP's and SigLIP's
// names), matrices F16.
void prenorm_layers(std::vector<Spec>& s, const std::string& prefix, size_t layers, int64_t w, int64_t ff) {
    for (size_t i = 0; i < layers; ++i) {
        const std::string l = fmt::format("{}.{}.", prefix, i);
        for (const char* n : {"layer_norm1", "layer_norm2"}) {
            s.push_back({l + n + ".weight", {w}});
            s.push_back({l + n + ".bias", {w}});
        }
        // The attention projections are square, as the heads split the width among them; fc1 and
        // fc2 then widen to ff and return to w.
        for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) linear(s, l + "self_attn." + n, w, w, GGML_TYPE_F16);
        linear(s, l + "mlp.fc1", w, ff, GGML_TYPE_F16);
        linear(s, l + "mlp.fc2", ff, w, GGML_TYPE_F16);
    }
}

// CLIP-L's text model, F16 as in the real file; a short vocabulary, as for T5.
std::shared_ptr<WeightFile> clip_l() {
    static auto f = [] {
        const ClipTextConfig c;
        const int64_t w = int64_t(c.width), ff = int64_t(c.ff);
        const std::string p = "text_model.";
        // The token table is cut to 256 rows, but the position table keeps its full length,
        // because the benchmark feeds one id for each position.
        std::vector<Spec> s{{p + "embeddings.token_embedding.weight", {256, w}, GGML_TYPE_F16},
                            {p + "embeddings.position_embedding.weight", {int64_t(c.positions), w}, GGML_TYPE_F16},
                            {p + "final_layer_norm.weight", {w}},
                            {p + "final_layer_norm.bias", {w}}};
        prenorm_layers(s, p + "encoder.layers", c.layers, w, ff);
        return open(write_file("clip_l", s));
    }();
    return f;
}

// The SigLIP so400m tower and the Redux projection, F16.
std::pair<std::shared_ptr<WeightFile>, std::shared_ptr<WeightFile>> redux_files() {
    static auto f = [] {
        const ReduxConfig c;
        const SiglipConfig& v = c.siglip;
        const int64_t w = int64_t(v.width), ff = int64_t(v.ff), p = int64_t(v.patch);
        // The patch embedding is a convolution kernel, {out, in, height, width}, turning each p ×
        // p patch of three colours into one token of width w. The position table has one row per
        // token.
        std::vector<Spec> s{{"vision_model.embeddings.patch_embedding.weight", {w, 3, p, p}, GGML_TYPE_F16},
                            {"vision_model.embeddings.patch_embedding.bias", {w}},
                            {"vision_model.embeddings.position_embedding.weight", {int64_t(v.tokens()), w}, GGML_TYPE_F32}};
        prenorm_layers(s, "vision_model.encoder.layers", v.layers, w, ff);
        s.push_back({"vision_model.post_layernorm.weight", {w}});
        s.push_back({"vision_model.post_layernorm.bias", {w}});
        std::vector<Spec> r;
        linear(r, "redux_up", w, int64_t(c.hidden), GGML_TYPE_F16);
        linear(r, "redux_down", int64_t(c.hidden), int64_t(c.out), GGML_TYPE_F16);
        // Two files, because ReduxEncoder::load takes the tower and the projection separately.
        return std::pair{open(write_file("siglip", s)), open(write_file("redux", r))};
    }();
    return f;
}

// The FLUX autoencoder at full width (both halves, as the file holds them), F32.
std::shared_ptr<WeightFile> autoencoder() {
    static auto f = [] {
        const AutoEncoderConfig c;
        std::vector<Spec> s;
        // Specs here leave the type out, so they take the F32 default.
        auto conv = [&](const std::string& p, size_t in, size_t out, int64_t k) {
            s.push_back({p + ".weight", {int64_t(out), int64_t(in), k, k}});
            s.push_back({p + ".bias", {int64_t(out)}});
        };
        auto norm = [&](const std::string& p, size_t ch) {
            s.push_back({p + ".weight", {int64_t(ch)}});
            s.push_back({p + ".bias", {int64_t(ch)}});
        };
        auto res = [&](const std::string& p, size_t in, size_t out) {
            norm(p + ".norm1", in);
            conv(p + ".conv1", in, out, 3);
            norm(p + ".norm2", out);
            conv(p + ".conv2", out, out, 3);
            // The 1 × 1 shortcut exists only where the channel count changes; otherwise the input
            // can be added to the result as it is.
            if (in != out) conv(p + ".nin_shortcut", in, out, 1);
        };
        auto mid = [&](const std::string& p, size_t ch) {
            res(p + ".block_1", ch, ch);
            norm(p + ".attn_1.norm", ch);
            // The attention's projections are stored as 1 × 1 convolutions, hence four-axis
            // weights and not matrices.
            for (const char* n : {"q", "k", "v", "proj_out"}) conv(p + ".attn_1." + n, ch, ch, 1);
            res(p + ".block_2", ch, ch);
        };
        const size_t top = c.base * c.multipliers.back();
        conv("encoder.conv_in", c.in_channels, c.base, 3);
        // w carries the channel count the previous block left, so the first block of a level
        // changes the width and the rest keep it.
        size_t w = c.base;
        for (size_t i = 0; i < c.multipliers.size(); ++i) {
            for (size_t j = 0; j < c.res_blocks; ++j) {
                res(fmt::format("encoder.down.{}.block.{}", i, j), w, c.base * c.multipliers[i]);
                w = c.base * c.multipliers[i];
            }
            // Each level but the last ends in a downsampling convolution.
            if (i + 1 < c.multipliers.size()) conv(fmt::format("encoder.down.{}.downsample.conv", i), w, w, 3);
        }
        mid("encoder.mid", top);
        norm("encoder.norm_out", top);
        // Twice the latent channels, for a mean and a log-variance; the decoder's conv_in below
        // takes one set of z_channels.
        conv("encoder.conv_out", top, 2 * c.z_channels, 3);
        conv("decoder.conv_in", c.z_channels, top, 3);
        mid("decoder.mid", top);
        w = top;
        // Walks the levels from the last to the first. The test lowers i before the body sees it,
        // so four levels give 3, 2, 1, 0 and the unsigned index never wraps inside the loop.
        for (size_t i = c.multipliers.size(); i-- > 0;) {
            // The <= is meant: the decoder has one residual block more per level than the encoder.
            for (size_t j = 0; j <= c.res_blocks; ++j) {
                res(fmt::format("decoder.up.{}.block.{}", i, j), w, c.base * c.multipliers[i]);
                w = c.base * c.multipliers[i];
            }
            if (i != 0) conv(fmt::format("decoder.up.{}.upsample.conv", i), w, w, 3);
        }
        // Sized by base alone, which fits the last block's output as long as the first multiplier
        // is 1.
        norm("decoder.norm_out", c.base);
        conv("decoder.conv_out", c.base, c.out_channels, 3);
        return open(write_file("ae", s));
    }();
    return f;
}

std::unique_ptr<Runner> runner() {
    auto r = Runner::create({.n_threads = threads()});
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}

// Each iteration's time (× scale), and their median as a counter.
template <class Step>
void timed(benchmark::State& state, Step&& step, double scale = 1.0) {
    // Each duration is kept as well as reported, since the median needs them all after the loop.
    std::vector<double> times;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        step();
        times.push_back(scale * std::chrono::duration<double>(Clock::now() - t0).count());
        // Manual times count only for benchmarks registered with UseManualTime(), as those below
        // are.
        state.SetIterationTime(times.back());
    }
    std::sort(times.begin(), times.end());
    // An odd count takes the middle time, an even one the mean of the middle two: 3 iterations
    // give the second fastest, 2 give their average.
    if (!times.empty())
        state.counters["median_s"] =
            times.size() % 2 ? times[times.size() / 2] : 0.5 * (times[times.size() / 2 - 1] + times[times.size() / 2]);
    state.counters["threads"] = threads();
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

// Unwraps a result by moving the value out. An error becomes an exception that nothing here
// catches, so the program ends rather than time a failed step.
template <class T>
T check(Result<T> r) {
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}

}  // namespace

// Seconds of the whole 24-block encoder, from one block.
static void BM_T5Xxl24Blocks(benchmark::State& state) {
    // Both settings must match the file from t5_block: one block and 256 embedding rows.
    T5Config c;
    c.layers = 1;
    c.vocab = 256;
    const T5Encoder model = check(T5Encoder::load(t5_block(), c));
    auto r = runner();
    std::vector<uint32_t> ids(256);
    // Ids 0 to 255, each within the shortened vocabulary.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = uint32_t(i);
    check(model.encode(*r, ids));  // warm
    // The scale comes from a fresh default config, since c.layers has been cut to 1.
    timed(state, [&] { check(model.encode(*r, ids)); }, double(T5Config{}.layers));
}
BENCHMARK(BM_T5Xxl24Blocks)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

static void BM_ClipL77(benchmark::State& state) {
    ClipTextConfig c;
    // Just the vocabulary is cut; the layers are all in the file, so no scale is needed.
    c.vocab = 256;
    const ClipTextModel model = check(ClipTextModel::load(clip_l(), c));
    auto r = runner();
    std::vector<uint32_t> ids(c.positions);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = uint32_t(i);
    check(model.encode(*r, ids));  // warm
    timed(state, [&] { check(model.encode(*r, ids)); });
}
BENCHMARK(BM_ClipL77)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

static void BM_SiglipRedux729(benchmark::State& state) {
    const auto [siglip, redux] = redux_files();
    const ReduxEncoder enc = check(ReduxEncoder::load(siglip, redux));
    auto r = runner();
    // One picture, channels before height and width, with values in [-1, 1). At a patch of 14, 384
    // pixels hold 27 whole patches a side, and 27² = 729 tokens.
    const HostTensor picture{{1, 3, 384, 384}, values(3 * 384 * 384, 2.0f)};
    timed(state, [&] { check(enc.forward(*r, picture)); });
}
BENCHMARK(BM_SiglipRedux729)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

static void BM_VaeDecode(benchmark::State& state) {
    const int64_t side = state.range(0);
    const AutoEncoder ae = check(AutoEncoder::load(autoencoder()));
    auto r = runner();
    // The decoder enlarges each side eightfold, so the side must be a multiple of 8: 512 needs 16
    // × 64 × 64 latents, 880 needs 16 × 110 × 110.
    const HostTensor latents{{1, 16, side / 8, side / 8}, values(16 * (side / 8) * (side / 8), 2.0f)};
    timed(state, [&] { check(ae.decode(*r, latents)); });
}
// The sizes rise, so the peak RSS of a larger picture is not hidden behind a smaller one's.
BENCHMARK(BM_VaeDecode)->Arg(512)->Arg(880)->Arg(1024)->ArgName("side")->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// One 3 × 3, 128 → 128 convolution at 512², direct or through im2col (the
// column matrix alone is 512² × 1152 F32 values, 1.2 GB).
static void BM_Conv3x3(benchmark::State& state) {
    const bool im2col = state.range(0) != 0;
    const int64_t side = 512, ch = 128;
    const size_t cols = im2col ? size_t(side * side * ch * 9) * sizeof(float) : 0;
    // The pool holds the tensors' data too: input and output of 128 MiB each, the kernel, the
    // column matrix where used, the tensor and graph records, and 64 MiB to spare. A new tensor in
    // the graph needs room here.
    const size_t mem = size_t(side * side * ch) * 4 * 2 + size_t(ch * ch * 9) * 4 + cols + 8 * ggml_tensor_overhead() +
                       ggml_graph_overhead() + (64u << 20);
    // With no_alloc false, each new tensor gets its memory from the pool at once, which the memcpy
    // calls below rely on.
    ggml_context* ctx = ggml_init({mem, nullptr, false});
    // ggml lists the innermost axis first, the reverse of Spec: width, height, input channels,
    // output channels.
    ggml_tensor* kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, ch, ch);
    ggml_tensor* data = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, side, side, ch, 1);
    const auto kv = values(ggml_nelements(kernel), 0.05f), dv = values(ggml_nelements(data), 2.0f);
    std::memcpy(kernel->data, kv.data(), ggml_nbytes(kernel));
    std::memcpy(data->data, dv.data(), ggml_nbytes(data));
    // The ones are stride, padding and dilation for both axes. Padding of 1 keeps the size, (512 +
    // 2 - 3) + 1 = 512, as the pool's size assumes.
    ggml_tensor* out = im2col ? ggml_conv_2d(ctx, kernel, data, 1, 1, 1, 1, 1, 1)
                              : ggml_conv_2d_direct(ctx, kernel, data, 1, 1, 1, 1, 1, 1);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    // This only records the operations that lead to out; the arithmetic runs in the timed step,
    // which computes the same graph into the same memory each time.
    ggml_build_forward_expand(gf, out);
    const vx::tensor::CpuBackend& cpu = *check(vx::tensor::cpu_backend());
    ggml_backend_t backend = ggml_backend_dev_init(cpu.device, nullptr);
    cpu.set_n_threads(backend, threads());
    timed(state, [&] { ggml_backend_graph_compute(backend, gf); });
    ggml_backend_free(backend);
    // The size of the pool as reserved, not as measured; the im2col row is 1152 MiB larger.
    state.counters["work_mib"] = double(mem) / double(1 << 20);
    ggml_free(ctx);
}
// The direct form runs first, so its peak RSS does not include the column matrix.
BENCHMARK(BM_Conv3x3)->Arg(0)->Arg(1)->ArgName("im2col")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
