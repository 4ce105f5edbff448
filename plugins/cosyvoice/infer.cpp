// The engine's inference stages: greedy speech-token generation over the
// language model's logits, the flow-matching solver over the estimator
// session, and the vocoder (mel to waveform through the network's
// short-time spectrum and istft).
#include "vx/plugins/cosyvoice/infer.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <cstring>
#include <random>

#include "failures.h"
#include "vx/log.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/debug_file.h"
#include "vx/plugins/cosyvoice/math.h"
#include "vx/plugins/cosyvoice/util.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::plugins::cosyvoice {

namespace {
// Runs the numeric loops around three models: token ids become speech tokens, token features
// become a mel, and a mel becomes audio samples. Token generation knows the language model only as
// a step callback, and qwen2_logits builds such a callback around a head and a cache that live as
// long as it does. The solver and the vocoder both go through run_onnx and use the step and index
// of a failure to name the input or output at fault. The solver returns its mel bin by bin, which
// is the layout mel_frames and hift_vocode read.
constexpr std::string_view kTarget = "vexlume::plugins::cosyvoice::infer";

// 23 top bits of a draw as a value in [0, 1).
float uniform(std::mt19937& g) {
    // The fixed bits are the sign and exponent of 1.0f, so the 23 drawn bits fill the mantissa and
    // give a value in [1, 2). A draw of 0x80000000 shifts to 0x400000, which reads as 1.5 and
    // returns 0.5.
    uint32_t bits = 0x3F800000u | (g() >> 9);
    float one_two;
    std::memcpy(&one_two, &bits, sizeof one_two);
    return one_two - 1.0f;
}
// The case numbers are positions in the inputs array of flow_matching_onnx (x, mask, mu, t, spks,
// cond). Reordering that array without this switch would blame the wrong input.
std::string cfm_input_text(size_t index, const std::string& text) {
    switch (index) {
        case 0: return fmt::format(msg::kCfmX, text);
        case 1: return fmt::format(msg::kCfmMask, text);
        case 2: return fmt::format(msg::kCfmMu, text);
        case 3: return fmt::format(msg::kCfmT, text);
        case 4: return fmt::format(msg::kCfmSpks, text);
        default: return fmt::format(msg::kCfmCond, text);
    }
}

// Copies row `id` of `table` to `to` (kHidden values); a row outside the
// table leaves the zeros there.
void copy_row(std::span<const float> table, size_t id, float* to) {
    // Row id ends at kHidden * id + kHidden, so the last full row passes and an id past it copies
    // nothing.
    if (kHidden * id + kHidden <= table.size()) std::copy_n(table.begin() + kHidden * id, kHidden, to);
}
}  // namespace

// Feeds the prompt once, then one embedded token per step, and picks the highest allowed score
// each time. The result is empty when text_ids is empty, because max_len is then 0 and step is not
// called.
std::expected<std::vector<uint32_t>, kernel::KernelError> generate_speech_tokens(
    const LogitsStep& step, const GenerationTables& tables, std::span<const uint32_t> text_ids,
    std::span<const uint32_t> instruct_ids, const std::filesystem::path& debug_dir, std::stop_token stop) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const size_t n = text_ids.size(), m = instruct_ids.size();
    // Both limits scale with the text: 5 text ids allow at most 100 tokens, or kMaxSpeechTokens if
    // that is lower, and forbid stopping before 10.
    const size_t max_len = std::min(static_cast<size_t>(20.0f * static_cast<float>(n)), kMaxSpeechTokens);
    const auto min_len = static_cast<size_t>(2.0f * static_cast<float>(n));
    // The prompt is one marker row, the instruct rows, the text rows and a second marker row. With
    // m = 3 and n = 5 the prefix is 10: instruct rows sit at 1 to 3, text rows at 4 to 8 and the
    // closing marker at 9.
    const size_t prefix = m + n + 2;
    const uint64_t capacity = prefix + max_len;

    // Space for the prompt and the longest output is taken up front, so the loop can write the row
    // of token k at prefix + k without the buffer moving. The zeros matter because copy_row leaves
    // them in place for an unknown id.
    std::vector<float> rows(capacity * kHidden, 0.0f);
    copy_row(tables.llm_embed, 0, rows.data());
    for (size_t i = 0; i < m; ++i) copy_row(tables.text_embed, instruct_ids[i], rows.data() + (1 + i) * kHidden);
    for (size_t i = 0; i < n; ++i) copy_row(tables.text_embed, text_ids[i], rows.data() + (1 + m + i) * kHidden);
    copy_row(tables.llm_embed, 1, rows.data() + (prefix - 1) * kHidden);

    std::vector<uint32_t> tokens;
    std::vector<float> scores(kCandidates);
    for (size_t k = 0; k < max_len; ++k) {
        // Stopping here discards the tokens gathered so far and returns an error, not a partial
        // result.
        if (stop.stop_requested()) return std::unexpected(inference_error(std::string(msg::kCancelled)));
        // Step 0 sends the whole prompt. Later steps send just the row written at the end of the
        // step before: with a prefix of 10, step 1 sends row 10, which holds token 0.
        const size_t first = k == 0 ? 0 : prefix + k - 1;
        const size_t count = k == 0 ? prefix : 1;
        auto logits = step(std::span<const float>(rows).subspan(first * kHidden, count * kHidden), count, capacity);
        if (!logits) return std::unexpected(logits.error());
        if (k < 3) {
            float lo = kInf, hi = -kInf;
            for (float v : *logits)
                if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
            VX_INFO(kTarget, msg::kGenStep, k, prefix + k, lo, hi);
        }
        // Candidates the model gave no logit for stay at minus infinity, so a short logits vector
        // cannot be read past its end.
        std::fill(scores.begin(), scores.end(), -kInf);
        std::copy_n(logits->begin(), std::min(kCandidates, logits->size()), scores.begin());
        // The last candidate is barred until min_len tokens exist.
        if (k < min_len) scores[kCandidates - 1] = -kInf;
        // Bars the six most recent tokens, so the same token can come back after six others at the
        // earliest. The index stays in range because every stored token was chosen below
        // kCandidates.
        for (size_t i = tokens.size() > 6 ? tokens.size() - 6 : 0; i < tokens.size(); ++i) scores[tokens[i]] = -kInf;
        size_t best = 0;
        // The >= lets the later index win a tie.
        for (size_t i = 0; i < kCandidates; ++i)
            if (scores[i] >= scores[best]) best = i;
        // The end test reads the raw logits, not the masked scores, so the masking above does not
        // hide the end logit from it.
        const float end = logits->size() > kEndOfSpeech ? (*logits)[kEndOfSpeech] : -kInf;
        const float best_logit = best < logits->size() ? (*logits)[best] : -kInf;
        // The end must beat the chosen token by more than 3: with a best of 9.0, an end logit of
        // 12.5 stops the loop and 11.9 does not. The break comes before the push, so the token
        // chosen in this step is not returned.
        if (end > best_logit + 3.0f && k >= min_len) {
            VX_INFO(kTarget, msg::kGenEos, k, end, best_logit);
            break;
        }
        tokens.push_back(static_cast<uint32_t>(best));
        // This row becomes the sole input of the next step.
        copy_row(tables.speech_embed, best, rows.data() + (prefix + k) * kHidden);
    }

    if (!debug_dir.empty()) {
        // The ordered set yields the smallest and largest token as its first and last element, and
        // 0 stands in for both when nothing was generated.
        const std::set<uint32_t> distinct(tokens.begin(), tokens.end());
        const std::span<const uint32_t> first20(tokens.data(), std::min<size_t>(tokens.size(), 20));
        append_debug_file(debug_dir,
                          fmt::format(msg::kDebugGenerated, tokens.size(), n) +
                              fmt::format(msg::kDebugTokens, fmt::join(first20, ", "),
                                          distinct.empty() ? 0u : *distinct.begin(),
                                          distinct.empty() ? 0u : *distinct.rbegin(), distinct.size()));
        append_debug_file(debug_dir, fmt::format(msg::kDebugAllTokens, fmt::join(tokens, ", ")));
    }
    VX_INFO(kTarget, msg::kGenDone, tokens.size());
    return tokens;
}

namespace {

// The head's weight [kHeadWidth, kHidden] and bias as tensors of their own
// buffer, so that the step's graph applies it on the runner's threads.
struct GraphHead {
    // The context holds only the tensor descriptions and the buffer holds their data. Both belong
    // to this struct, and copying is deleted because a second owner would free them again.
    ggml_context* ctx = nullptr;
    ggml_backend_buffer* buffer = nullptr;
    Qwen2Head head;
    GraphHead() = default;
    GraphHead(const GraphHead&) = delete;
    GraphHead& operator=(const GraphHead&) = delete;
    ~GraphHead() {
        // Either pointer can still be null when graph_head gives up halfway, hence the two tests.
        if (buffer) ggml_backend_buffer_free(buffer);
        if (ctx) ggml_free(ctx);
    }
};

// Copies the head into tensors once, so the spans need not outlive the call. The size checks come
// first because the copies below read full tensors from them.
std::expected<std::shared_ptr<GraphHead>, std::string> graph_head(std::span<const float> w, std::span<const float> b) {
    if (b.size() < kHeadWidth) return std::unexpected(fmt::format(msg::kLinearTooShort, "bias", b.size(), kHeadWidth));
    if (w.size() < kHeadWidth * kHidden)
        return std::unexpected(
            fmt::format(msg::kLinearTooShort, "weight", w.size(), fmt::format(msg::kDims, kHeadWidth, kHidden)));
    auto h = std::make_shared<GraphHead>();
    // Room for exactly two tensor descriptions. The final true keeps ggml from placing the data in
    // the context, so it can go into the backend buffer.
    h->ctx = ggml_init({2 * ggml_tensor_overhead(), nullptr, true});
    // ggml names the fastest-moving dimension first, so a row-major weight of kHeadWidth rows by
    // kHidden columns is copied without transposing.
    h->head.weight = ggml_new_tensor_2d(h->ctx, GGML_TYPE_F32, int64_t(kHidden), int64_t(kHeadWidth));
    h->head.bias = ggml_new_tensor_1d(h->ctx, GGML_TYPE_F32, int64_t(kHeadWidth));
    auto buft = tensor::cpu_buffer_type();
    if (!buft) return std::unexpected(buft.error());
    h->buffer = ggml_backend_alloc_ctx_tensors_from_buft(h->ctx, *buft);
    if (!h->buffer) return std::unexpected(std::string(tensor::msg::kAllocFailed));
    ggml_backend_tensor_set(h->head.weight, w.data(), 0, ggml_nbytes(h->head.weight));
    ggml_backend_tensor_set(h->head.bias, b.data(), 0, ggml_nbytes(h->head.bias));
    return h;
}

}  // namespace

// Returns a step for generate_speech_tokens. It holds the model and runner by reference, so both
// must outlive it.
LogitsStep qwen2_logits(const Qwen2Model& model, tensor::Runner& runner, std::span<const float> head_w,
                        std::span<const float> head_b, std::stop_token stop) {
    // The cache is shared by copies of the returned step and carries over from call to call, so
    // use a new step for each generation and feed rows in sequence order.
    auto cache = std::make_shared<std::optional<KvCache>>();
    // A head that fails to build is kept as an error and reported by the first call, since this
    // function has no error result of its own.
    auto head = graph_head(head_w, head_b);
    return [&model, &runner, head, stop, cache](std::span<const float> rows, size_t count, uint64_t capacity)
               -> std::expected<std::vector<float>, kernel::KernelError> {
        if (!head) return std::unexpected(inference_error(fmt::format(msg::kGenHead, head.error())));
        HostTensor input{{1, static_cast<int64_t>(count), static_cast<int64_t>(kHidden)}, {rows.begin(), rows.end()}};
        auto logits = qwen2_forward(model, runner, input, *cache, capacity, stop, &(*head)->head);
        if (!logits) return std::unexpected(inference_error(fmt::format(msg::kGenForward, logits.error())));
        return std::move(logits->values);
    };
}

// Box-Muller transform: two uniform draws give one normal value, and the matching sine value is
// not used. Each thread seeds its own generator, so no lock is needed and sequences differ between
// runs.
float normal_sample() {
    thread_local std::mt19937 generator{std::random_device{}()};
    float u1 = 0;
    // The small offset keeps log away from zero. The smallest u1, 1e-10, limits the result to
    // about 6.8 in size.
    do u1 = uniform(generator) + 1e-10f;
    while (!(u1 < 1.0f));
    const float u2 = uniform(generator);
    return std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2);
}

NoiseSource system_noise() {
    return [](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = normal_sample();
        return v;
    };
}

// Integrates noise into a mel with ten Euler steps of 0.1. It takes mu and prompt frame by frame,
// but returns kMelBins rows of frames values each.
std::expected<std::vector<float>, kernel::KernelError> flow_matching_onnx(
    const std::shared_ptr<const OnnxSession>& estimator, std::span<const float> spk_affine_w,
    std::span<const float> spk_affine_b, std::span<const float> mu, size_t frames, std::span<const float> speaker,
    std::span<const float> prompt, size_t prompt_frames, const NoiseSource& noise, std::stop_token stop) {
    const size_t row = kMelBins * frames;
    if (mu.size() < row) return std::unexpected(inference_error(fmt::format(msg::kCfmMu, fmt::format(msg::kCfmShort, mu.size(), row))));
    if (prompt.size() < prompt_frames * kMelBins)
        return std::unexpected(
            inference_error(fmt::format(msg::kCfmCond, fmt::format(msg::kCfmShort, prompt.size(), prompt_frames * kMelBins))));
    if (speaker.size() < kSpeakerWidth)
        return std::unexpected(
            inference_error(fmt::format(msg::kCfmSpks, fmt::format(msg::kCfmShort, speaker.size(), kSpeakerWidth))));

    std::vector<float> unit(speaker.begin(), speaker.begin() + kSpeakerWidth);
    float sum = 0;
    for (float v : unit) sum += v * v;
    // Scales the speaker vector to length 1: values 3 and 4 with the rest zero become 0.6 and 0.8.
    // An all-zero vector is left alone to avoid dividing by zero.
    if (sum > 0)
        for (float& v : unit) v /= std::sqrt(sum);
    auto projected = linear(unit, spk_affine_w, spk_affine_b, kMelBins, kSpeakerWidth);
    if (!projected) return std::unexpected(inference_error(fmt::format(msg::kCfmSpks, projected.error())));
    // linear returns as many values as the bias holds, so a bias longer than kMelBins is caught
    // here.
    if (projected->size() != kMelBins)
        return std::unexpected(inference_error(fmt::format(msg::kCfmSpks, fmt::format(msg::kCfmShort, projected->size(), kMelBins))));

    // The estimator takes a batch of two, and both halves get the same mu, cond, mask and speaker.
    std::vector<float> mu_in(2 * row), cond(2 * row, 0.0f), mask(2 * frames, 1.0f), spks(2 * kMelBins);
    for (size_t r = 0; r < 2; ++r) {
        for (size_t c = 0; c < kMelBins; ++c)
            for (size_t j = 0; j < frames; ++j) {
                // Transposes from frame-major to bin-major: with 80 bins and 50 frames, bin 2 of
                // frame 3 moves from 242 to 103.
                mu_in[r * row + c * frames + j] = mu[j * kMelBins + c];
                // Frames after the prompt keep cond at zero, and prompt frames beyond the output
                // length are ignored.
                if (j < prompt_frames) cond[r * row + c * frames + j] = prompt[j * kMelBins + c];
            }
        std::copy(projected->begin(), projected->end(), spks.begin() + static_cast<std::ptrdiff_t>(r * kMelBins));
    }
    std::vector<float> x = noise(2 * row);
    // The noise source is supplied by the caller, so its length is checked before x is used as a
    // tensor.
    if (x.size() != 2 * row) return std::unexpected(inference_error(fmt::format(msg::kCfmX, fmt::format(msg::kCfmShort, x.size(), 2 * row))));
    if (!estimator) return std::unexpected(inference_error(std::string(msg::kFlowDecoderNotLoaded)));

    const auto f = static_cast<int64_t>(frames);
    for (int i = 0; i < 10; ++i) {
        // Time runs from 0 to 0.9, the start of each step, so the estimator is not evaluated at 1.
        const float t = static_cast<float>(i) * 0.1f;
        const float times[2] = {t, t};
        // The shapes spell out 80 where the buffers use kMelBins. The two must agree, or run_onnx
        // rejects the input for its size.
        const OnnxInput inputs[] = {{"x", x, {2, 80, f}},       {"mask", mask, {2, 1, f}},
                                    {"mu", mu_in, {2, 80, f}},  {"t", times, {2}},
                                    {"spks", spks, {2, 80}},    {"cond", cond, {2, 80, f}}};
        auto out = run_onnx(*estimator, inputs, 1, stop);
        if (!out) {
            const OnnxFailure& e = out.error();
            switch (e.step) {
                case OnnxFailure::Step::Input: return std::unexpected(inference_error(cfm_input_text(e.index, e.text)));
                case OnnxFailure::Step::Run: return std::unexpected(inference_error(fmt::format(msg::kCfmDecoder, e.text)));
                case OnnxFailure::Step::Output: return std::unexpected(inference_error(fmt::format(msg::kCfmExtract, e.text)));
            }
        }
        const std::vector<float>& v = (*out)[0].values;
        // Only the first half of the batch output is used, so one row's worth of values is enough.
        if (v.size() < row)
            return std::unexpected(inference_error(fmt::format(msg::kCfmExtract, fmt::format(msg::kCfmShort, v.size(), row))));
        for (size_t k = 0; k < row; ++k) {
            // An Euler update: x = 1.0 with v = -2.0 becomes 0.8. The second half then copies the
            // first, so the halves differ only in the noise of the first step.
            x[k] += 0.1f * v[k];
            x[row + k] = x[k];
        }
    }
    x.resize(row);
    return x;
}

// Cuts a range of frames out of a bin-major mel. The caller must keep from + len within frames and
// supply kMelBins * frames values.
std::vector<float> mel_frames(std::span<const float> mel, size_t frames, size_t from, size_t len) {
    std::vector<float> kept;
    kept.reserve(kMelBins * len);
    for (size_t b = 0; b < kMelBins; ++b) {
        // Each bin is a run of its own, so the cut repeats per bin: with 100 frames, from 40 and
        // len 60, bin 2 copies values 240 to 299.
        const auto row = mel.begin() + static_cast<std::ptrdiff_t>(b * frames + from);
        kept.insert(kept.end(), row, row + static_cast<std::ptrdiff_t>(len));
    }
    return kept;
}

// Runs the vocoder network for a magnitude and a phase, then lets istft turn them into samples.
std::expected<std::vector<float>, kernel::KernelError> hift_vocode(const std::shared_ptr<const OnnxSession>& hift,
                                                                   std::span<const float> mel, size_t frames,
                                                                   std::stop_token stop) {
    // 50 mel frames give 6001 source frames. One zero buffer serves as both the real and the
    // imaginary source input.
    const size_t source_frames = 120 * frames + 1;
    const std::vector<float> source(kIstftBins * source_frames, 0.0f);
    if (!hift) return std::unexpected(inference_error(std::string(msg::kHiftNotLoaded)));
    const auto f = static_cast<int64_t>(frames);
    const std::vector<int64_t> source_shape{1, static_cast<int64_t>(kIstftBins), static_cast<int64_t>(source_frames)};
    const OnnxInput inputs[] = {{"mel", mel, {1, static_cast<int64_t>(kMelBins), f}},
                                {"source_stft_real", source, source_shape},
                                {"source_stft_imag", source, source_shape}};
    auto out = run_onnx(*hift, inputs, 2, std::move(stop));
    if (!out) {
        const OnnxFailure& e = out.error();
        switch (e.step) {
            case OnnxFailure::Step::Input:
                if (e.index == 0) return std::unexpected(inference_error(fmt::format(msg::kHiftMel, e.text)));
                if (e.index == 1) return std::unexpected(inference_error(fmt::format(msg::kHiftReal, e.text)));
                return std::unexpected(inference_error(fmt::format(msg::kHiftImag, e.text)));
            case OnnxFailure::Step::Run: return std::unexpected(inference_error(fmt::format(msg::kHiftRun, e.text)));
            case OnnxFailure::Step::Output:
                // A model with too few outputs reports the count it has as the index, so one with
                // a single output is reported as lacking the phase.
                if (e.index == 0) return std::unexpected(inference_error(fmt::format(msg::kExtractMag, e.text)));
                return std::unexpected(inference_error(fmt::format(msg::kExtractPhase, e.text)));
        }
    }
    const std::vector<float>& magnitude = (*out)[0].values;
    const std::vector<float>& phase = (*out)[1].values;
    const size_t stft_frames = magnitude.size() / kIstftBins;
    // The division rounds down, so multiplying back exposes a partial frame: with 9 bins, 54010
    // values give 6001 frames but only 54009 fit. The phase must match because istft reads both
    // with the same index.
    if (stft_frames == 0 || magnitude.size() != stft_frames * kIstftBins || phase.size() != magnitude.size())
        return std::unexpected(inference_error(fmt::format(msg::kExtractPhase,
                                                fmt::format(msg::kHiftOutputSizes, magnitude.size(), phase.size()))));
    auto samples = istft(magnitude, phase, stft_frames);
    if (!samples) return std::unexpected(inference_error(fmt::format(msg::kHiftIstft, samples.error())));
    VX_INFO(kTarget, msg::kHiftDone, stft_frames, samples->size(),
            static_cast<double>(samples->size()) / static_cast<double>(kSampleRate));
    return std::move(*samples);
}

}  // namespace vx::plugins::cosyvoice
