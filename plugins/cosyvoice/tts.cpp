// Synthesis on the engine: the whole utterance written as one WAV file
// (zero-shot on the ONNX flow stages, or a trained voice on the flow model),
// the streamed utterance handed to a sink in cross-faded chunks on the same
// flow stage as the whole one, trained voices put into the flow model, and
// the voice list.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "vx/log.h"
#include "vx/plugins/cosyvoice.h"
#include "vx/plugins/cosyvoice/audio.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/debug_file.h"
#include "vx/plugins/cosyvoice/infer.h"
#include "vx/plugins/cosyvoice/math.h"
#include "vx/plugins/cosyvoice/util.h"
#include "vx/plugins/cosyvoice/voice.h"
#include "vx/plugins/cosyvoice/wav.h"
#include "vx/plugins/cosyvoice/weights.h"
#include "vx/tensor/threads.h"
#include "vx/tokenizer/tokenizer.h"
#include "vx/utf8.h"

namespace vx::plugins {

namespace msg = cosyvoice::msg;
namespace cv = cosyvoice;
namespace fs = std::filesystem;
using cosyvoice::kSampleRate;
using kernel::KernelError;

namespace {
constexpr std::string_view kTtsTarget = "vexlume::plugins::cosyvoice::tts";
constexpr std::string_view kInstruction = "请用中文自然地朗读以下文本：";
constexpr size_t kPieceTokens = 50;
constexpr size_t kChunkFrames = 40;
constexpr size_t kFadeSamples = 480;

std::unexpected<KernelError> fail(std::string text) { return std::unexpected(KernelError::inference_failed(std::move(text))); }
std::unexpected<KernelError> fail(std::string_view text) { return fail(std::string(text)); }

std::span<const float> cell(const CosyVoiceModels::Cell& c) { return c ? c->values : std::span<const float>{}; }

std::string id_list(std::span<const uint32_t> ids, size_t most) {
    return fmt::format("[{}]", fmt::join(ids.first(std::min(ids.size(), most)), ", "));
}

struct TokenStats {
    uint32_t low = 0, high = 0;
    size_t unique = 0;
};
TokenStats stats(std::span<const uint32_t> tokens) {
    const std::set<uint32_t> distinct(tokens.begin(), tokens.end());
    if (distinct.empty()) return {};
    return {*distinct.begin(), *distinct.rbegin(), distinct.size()};
}

uint64_t duration_ms(size_t samples) {
    const double ms = static_cast<double>(samples) / static_cast<double>(kSampleRate) * 1000.0;
    if (!(ms > 0)) return 0;
    if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ms);
}

std::expected<std::vector<uint32_t>, KernelError> encode(const CosyVoiceModels& m, std::string_view text) {
    if (!m.tokenizer) return fail(msg::kTokenizerNotLoaded);
    return m.tokenizer->encode(text, true);
}

// The text cut after each of `marks`, the marks kept with their piece.
std::vector<std::string> split_after(std::string_view text, std::initializer_list<std::string_view> marks) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t i = 0; i < text.size();) {
        size_t mark = 0;
        for (std::string_view m : marks)
            if (text.substr(i).starts_with(m)) mark = m.size();
        if (mark == 0) {
            ++i;
            continue;
        }
        i += mark;
        out.emplace_back(text.substr(from, i - from));
        from = i;
    }
    if (from < text.size()) out.emplace_back(text.substr(from));
    return out;
}

// The text ids in pieces of at most kPieceTokens for generation: whole when
// short enough, else cut at sentence ends, a longer sentence at commas, and
// a longer clause every kPieceTokens ids. Neighbouring parts that fit
// together share a piece.
std::vector<std::vector<uint32_t>> text_pieces(const tokenizer::Tokenizer& tok, std::string_view text,
                                               std::vector<uint32_t> whole) {
    if (whole.size() <= kPieceTokens) return {std::move(whole)};
    std::vector<std::vector<uint32_t>> out;
    std::string group;
    auto flush = [&] {
        if (group.empty()) return;
        auto ids = tok.encode(group, true);
        if (!ids.empty()) out.push_back(std::move(ids));
        group.clear();
    };
    auto add = [&](const std::string& part) {
        if (tok.encode(group + part, true).size() > kPieceTokens) flush();
        group += part;
    };
    for (const std::string& sentence : split_after(text, {"。", "！", "？", "!", "?", ".", ";", "；", "\n", "\r"})) {
        if (tok.encode(sentence, true).size() <= kPieceTokens) {
            add(sentence);
            continue;
        }
        for (const std::string& clause : split_after(sentence, {"，", ",", "、"})) {
            auto ids = tok.encode(clause, true);
            if (ids.size() <= kPieceTokens) {
                add(clause);
                continue;
            }
            flush();
            for (size_t at = 0; at < ids.size(); at += kPieceTokens)
                out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                 ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kPieceTokens)));
        }
        flush();
    }
    flush();
    return out;
}

std::expected<std::unique_ptr<tensor::Runner>, KernelError> make_runner(int threads) {
    if (threads <= 0) threads = tensor::engine_threads();
    auto runner = tensor::Runner::create({.n_threads = threads});
    if (!runner) return fail(runner.error());
    return std::move(*runner);
}

std::expected<std::vector<uint32_t>, KernelError> generate(const CosyVoiceModels& m, int threads,
                                                           std::span<const uint32_t> text,
                                                           std::span<const uint32_t> instruct,
                                                           const fs::path& debug_dir, std::stop_token stop) {
    if (!m.qwen2_model) return fail(msg::kLanguageModelNotLoaded);
    if (!m.text_embed || !m.llm_embed || !m.speech_embed || !m.llm_decoder_w || !m.llm_decoder_b)
        return fail(msg::kGenTablesNotLoaded);
    auto runner = make_runner(threads);
    if (!runner) return std::unexpected(runner.error());
    auto step = cv::qwen2_logits(*m.qwen2_model, **runner, cell(m.llm_decoder_w), cell(m.llm_decoder_b), stop);
    return cv::generate_speech_tokens(step, {cell(m.text_embed), cell(m.llm_embed), cell(m.speech_embed)}, text,
                                      instruct, debug_dir, stop);
}

// mu of the ONNX flow encoder, time-major.
std::expected<std::vector<float>, KernelError> flow_encoder(const CosyVoiceModels& m, std::span<const int64_t> tokens,
                                                            std::stop_token stop) {
    if (!m.flow_encoder_session) return fail(msg::kFlowEncoderNotLoaded);
    const int64_t n[] = {static_cast<int64_t>(tokens.size())};
    const cv::OnnxInput in[] = {{"speech_tokens", tokens, {1, n[0]}}, {"token_lens", std::span<const int64_t>(n), {1}}};
    auto out = cv::run_onnx(*m.flow_encoder_session, in, 1, std::move(stop));
    if (!out)
        return std::unexpected(
            cv::onnx_error<msg::kFlowEncRun, msg::kFlowEncExtract, msg::kFlowEncTokens, msg::kFlowEncLens>(out.error()));
    return std::move(out->front().values);
}

// Zero-shot conditioning from a reference recording.
struct Reference {
    std::vector<uint32_t> tokens;  // the k kept prompt tokens
    std::vector<float> mel;        // the 2k kept frames, time-major
    std::vector<float> speaker = std::vector<float>(cv::kSpeakerWidth, 0.0f);
    size_t mel_frames = 0;         // of the whole prompt mel
    size_t all_tokens = 0;         // of the recording
};
std::expected<Reference, KernelError> reference(const CosyVoiceModels& m, const std::string& path, std::stop_token stop) {
    Reference r;
    auto tokens = cv::extract_speech_tokens(m, path, stop);
    if (!tokens) return std::unexpected(tokens.error());
    auto mel = cv::extract_prompt_mel(m, path, stop);
    if (!mel) return std::unexpected(mel.error());
    auto speaker = cv::extract_speaker_embedding(m, path, stop);
    if (!speaker) return std::unexpected(speaker.error());
    const size_t k = std::min(mel->size() / 160, tokens->size());
    r.mel_frames = mel->size() / cv::kMelBins;
    r.all_tokens = tokens->size();
    tokens->resize(k);
    mel->resize(k * 160);
    r.tokens = std::move(*tokens);
    r.mel = std::move(*mel);
    r.speaker = std::move(*speaker);
    return r;
}

// The flow model's mel for tokens: [1, 80, T] values, channel-major.
struct FlowRun {
    tensor::Runner& runner;
    const cv::FlowModel& model;
    const cv::NoiseSource& noise;
    std::stop_token stop;

    std::expected<cv::HostTensor, KernelError> speaker(std::span<const float> embedding) {
        if (embedding.size() != cv::kSpeakerWidth)
            return fail(fmt::format(msg::kSpkTensor, fmt::format(msg::kCfmShort, embedding.size(), cv::kSpeakerWidth)));
        auto spks = cv::project_speaker(model, runner, {{1, static_cast<int64_t>(cv::kSpeakerWidth)},
                                                        {embedding.begin(), embedding.end()}},
                                        stop);
        if (!spks) return fail(fmt::format(msg::kSpksFromEmb, spks.error()));
        return std::move(*spks);
    }
    std::expected<cv::HostTensor, KernelError> mu(std::span<const uint32_t> tokens) {
        auto rows = cv::embed_flow_tokens(model, runner, tokens, stop);
        if (!rows) return fail(fmt::format(msg::kTokenEmbeds, rows.error()));
        auto mu = cv::flow_encode(model, runner, *rows, stop);
        if (!mu) return fail(fmt::format(msg::kComputeMu, mu.error()));
        if (mu->shape.size() != 3 || mu->shape[0] != 1 || mu->shape[1] != static_cast<int64_t>(cv::kMelBins))
            return fail(fmt::format(msg::kMuDim, fmt::format(msg::kShape, fmt::join(mu->shape, ", "))));
        return std::move(*mu);
    }
    std::expected<std::vector<float>, KernelError> solve(cv::HostTensor mu, const cv::HostTensor& spks) {
        const int64_t frames = mu.shape[2];
        const cv::HostTensor cond{{1, static_cast<int64_t>(cv::kMelBins), frames},
                                  std::vector<float>(cv::kMelBins * static_cast<size_t>(frames), 0.0f)};
        auto mel = cv::solve_flow_euler(model, runner, mu, spks, cond, 10, noise, stop);
        if (!mel) return fail(fmt::format(msg::kSolveEuler, mel.error()));
        if (mel->values.size() != cv::kMelBins * static_cast<size_t>(frames))
            return fail(fmt::format(msg::kMelVec, fmt::format(msg::kCfmShort, mel->values.size(),
                                                              cv::kMelBins * static_cast<size_t>(frames))));
        return std::move(mel->values);
    }
};

// Frames [start, start + len) of mu [1, 80, T].
std::expected<cv::HostTensor, KernelError> narrow(const cv::HostTensor& mu, size_t start, size_t len) {
    const auto frames = static_cast<size_t>(mu.shape[2]);
    if (start + len > frames) return fail(fmt::format(msg::kMuNarrow, fmt::format(msg::kMuFrames, start, start + len, frames)));
    cv::HostTensor out{{1, static_cast<int64_t>(cv::kMelBins), static_cast<int64_t>(len)}, {}};
    out.values.reserve(cv::kMelBins * len);
    for (size_t c = 0; c < cv::kMelBins; ++c) {
        auto row = mu.values.begin() + static_cast<std::ptrdiff_t>(c * frames + start);
        out.values.insert(out.values.end(), row, row + static_cast<std::ptrdiff_t>(len));
    }
    return out;
}

std::expected<std::vector<uint32_t>, KernelError> instruction_ids(const CosyVoiceModels& m) {
    if (!m.tokenizer) return fail(msg::kTokenizerNotLoaded);
    return m.tokenizer->encode(kInstruction, true);
}
}  // namespace

std::vector<int16_t> to_pcm16(std::span<const float> samples) {
    std::vector<int16_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        if (std::isnan(x)) continue;
        const float v = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
        out[i] = static_cast<int16_t>(std::clamp(std::trunc(v), -32768.0f, 32767.0f));
    }
    return out;
}

cv::NoiseSource CosyVoicePlugin::noise() const { return params_.noise ? params_.noise : cv::system_noise(); }

std::vector<VoiceInfo> CosyVoicePlugin::list_voices() const {
    return cv::list_library_voices(voices_, voice_library_dir());
}

std::expected<void, KernelError> CosyVoicePlugin::ensure_trained_decoder(const std::string& voice, const fs::path& dir) {
    std::shared_ptr<const cv::FlowModel> current;
    {
        std::lock_guard lock(mutex_);
        if (models_.loaded_voice == voice) return {};
        current = models_.flow_model;
    }
    if (!current) return fail(msg::kFlowModelNotLoaded);
    auto changed = std::make_shared<cv::FlowModel>(*current);
    if (auto ok = cv::load_estimator_weights(changed->estimator, dir / cv::kTrainedDecoderFile); !ok)
        return fail(fmt::format(msg::kLoadTrainedDecoder, ok.error()));
    {
        std::lock_guard lock(mutex_);
        models_.flow_model = std::move(changed);
        models_.loaded_voice = voice;
    }
    VX_INFO(kTtsTarget, msg::kTrainedVoiceLoaded, voice);
    return {};
}

TtsPlugin::Result<TtsAudio> CosyVoicePlugin::speak(const TTSRequest& request, std::stop_token stop) {
    VX_INFO(kTtsTarget, msg::kSynthesize, request.text.size(), request.voice);
    if (auto dir = cv::trained_voice_dir(voice_library_dir(), request.voice))
        return synthesize_trained(request, *dir, std::move(stop));
    return synthesize_zero_shot(request, std::move(stop));
}

TtsPlugin::Result<TtsAudio> CosyVoicePlugin::synthesize_zero_shot(const TTSRequest& request, std::stop_token stop) {
    const CosyVoiceModels m = models();
    auto text_ids = encode(m, request.text);
    if (!text_ids) return std::unexpected(text_ids.error());
    VX_INFO(kTtsTarget, msg::kTokenized, text_ids->size(), id_list(*text_ids, 20));
    if (text_ids->size() > 20) VX_INFO(kTtsTarget, msg::kMoreTokens, text_ids->size() - 20);

    const fs::path& out_dir = params_.output_dir;
    cv::append_debug_file(out_dir, fmt::format(msg::kDebugCall, cv::wall_nanoseconds(real_clock()), request.text,
                                               request.voice, text_ids->size(), id_list(*text_ids, 30),
                                               request.reference_audio ? "true" : "false"));

    Reference ref;
    if (request.reference_audio) {
        VX_INFO(kTtsTarget, msg::kExtracting, *request.reference_audio);
        auto r = reference(m, *request.reference_audio, stop);
        if (!r) return std::unexpected(r.error());
        ref = std::move(*r);
        const size_t k = ref.tokens.size();
        VX_INFO(kTtsTarget, msg::kAligned, k, k, ref.all_tokens, 2 * k, 2 * k, ref.mel_frames);
    }
    size_t prompt_text_ids = 0;
    if (request.reference_text && !request.reference_text->empty()) {
        if (!m.tokenizer) return fail(msg::kTokenizerNotLoaded);
        auto ids = m.tokenizer->encode(*request.reference_text, true);
        VX_INFO(kTtsTarget, msg::kPromptText, ids.size(), id_list(ids, 10));
        prompt_text_ids = ids.size();
    }
    auto instruct = instruction_ids(m);
    if (!instruct) return std::unexpected(instruct.error());
    if (prompt_text_ids > 0) VX_INFO(kTtsTarget, msg::kRefTextUnused, prompt_text_ids);

    const size_t k = ref.tokens.size();
    std::vector<float> samples;
    size_t generated = 0;
    for (const auto& piece : text_pieces(*m.tokenizer, request.text, std::move(*text_ids))) {
        auto speech = generate(m, params_.threads, piece, *instruct, out_dir, stop);
        if (!speech) return std::unexpected(speech.error());
        const TokenStats st = stats(*speech);
        VX_INFO(kTtsTarget, msg::kSpeechTokens, speech->size(), st.low, st.high, st.unique);
        if (speech->empty()) continue;
        generated += speech->size();

        std::vector<int64_t> tokens(ref.tokens.begin(), ref.tokens.end());
        tokens.insert(tokens.end(), speech->begin(), speech->end());
        auto mu = flow_encoder(m, tokens, stop);
        if (!mu) return std::unexpected(mu.error());
        cv::check_nan("flow_mu", *mu);
        const size_t f = mu->size() / cv::kMelBins;
        VX_INFO(kTtsTarget, msg::kFlowMu, f, k, speech->size());
        auto mel = cv::flow_matching_onnx(m.flow_decoder_session, cell(m.spk_affine_w), cell(m.spk_affine_b), *mu, f,
                                          ref.speaker, ref.mel, ref.mel.size() / cv::kMelBins, noise(), stop);
        if (!mel) return std::unexpected(mel.error());
        cv::check_nan("cfm_mel", *mel);
        const size_t t = mel->size() / cv::kMelBins;
        size_t frames = t;
        if (k > 0 && 2 * k < t) {
            *mel = cv::drop_leading_frames(*mel, t, 2 * k);
            frames = t - 2 * k;
            VX_INFO(kTtsTarget, msg::kTrimmed, t, frames, k);
        }
        auto wave = cv::hift_vocode(m.hift_session, *mel, frames, stop);
        if (!wave) return std::unexpected(wave.error());
        VX_INFO(kTtsTarget, msg::kWaveform, wave->size(), static_cast<double>(wave->size()) / kSampleRate);
        samples.insert(samples.end(), wave->begin(), wave->end());
    }
    if (generated == 0) return fail(msg::kNoSpeechTokens);

    auto path = cv::save_wav_24k(out_dir, "cosyvoice", samples);
    if (!path) return std::unexpected(path.error());
    TtsAudio out{utf8::lossy(path->native()), duration_ms(samples.size())};
    VX_INFO(kTtsTarget, msg::kSynthesisComplete, out.audio_path, out.duration_ms);
    return out;
}

TtsPlugin::Result<TtsAudio> CosyVoicePlugin::synthesize_trained(const TTSRequest& request, const fs::path& dir,
                                                                std::stop_token stop) {
    VX_INFO(kTtsTarget, msg::kTrainedSynthesis, request.voice, dir.string());
    if (auto ok = ensure_trained_decoder(request.voice, dir); !ok) return std::unexpected(ok.error());
    auto speaker = cv::load_spk_emb(dir);
    if (!speaker) return std::unexpected(speaker.error());
    const CosyVoiceModels m = models();
    auto text_ids = encode(m, request.text);
    if (!text_ids) return std::unexpected(text_ids.error());
    VX_INFO(kTtsTarget, msg::kTrainedTokenized, text_ids->size());
    auto instruct = instruction_ids(m);
    if (!instruct) return std::unexpected(instruct.error());
    if (!m.flow_model) return fail(msg::kFlowModelNotLoaded);
    auto runner = make_runner(params_.threads);
    if (!runner) return std::unexpected(runner.error());
    const cv::NoiseSource source = noise();
    FlowRun flow{**runner, *m.flow_model, source, stop};

    std::vector<float> samples;
    size_t generated = 0;
    for (const auto& piece : text_pieces(*m.tokenizer, request.text, std::move(*text_ids))) {
        auto speech = generate(m, params_.threads, piece, *instruct, params_.output_dir, stop);
        if (!speech) return std::unexpected(speech.error());
        VX_INFO(kTtsTarget, msg::kTrainedSpeechTokens, speech->size());
        if (speech->empty()) continue;
        generated += speech->size();
        auto mu = flow.mu(*speech);
        if (!mu) return std::unexpected(mu.error());
        auto spks = flow.speaker(*speaker);
        if (!spks) return std::unexpected(spks.error());
        auto mel = flow.solve(std::move(*mu), *spks);
        if (!mel) return std::unexpected(mel.error());
        cv::check_nan("trained_cfm_mel", *mel);
        const size_t frames = mel->size() / cv::kMelBins;
        VX_INFO(kTtsTarget, msg::kTrainedMel, frames, speech->size());
        auto wave = cv::hift_vocode(m.hift_session, *mel, frames, stop);
        if (!wave) return std::unexpected(wave.error());
        VX_INFO(kTtsTarget, msg::kWaveform, wave->size(), static_cast<double>(wave->size()) / kSampleRate);
        samples.insert(samples.end(), wave->begin(), wave->end());
    }
    if (generated == 0) return fail(msg::kNoSpeechTokens);

    auto path = cv::save_wav_24k(params_.output_dir, "cosyvoice_trained", samples);
    if (!path) return std::unexpected(path.error());
    TtsAudio out{utf8::lossy(path->native()), duration_ms(samples.size())};
    VX_INFO(kTtsTarget, msg::kTrainedComplete, out.audio_path, out.duration_ms);
    return out;
}

TtsPlugin::Result<TtsAudio> CosyVoicePlugin::stream(const TTSRequest& request, const TtsChunkSink& sink,
                                                    std::stop_token stop) {
    VX_INFO(kTtsTarget, msg::kSynthesizeStream, request.text.size(), request.voice);
    const auto dir = cv::trained_voice_dir(voice_library_dir(), request.voice);
    VX_INFO(kTtsTarget, msg::kStreaming, request.voice, dir ? "true" : "false");

    std::vector<float> speaker(cv::kSpeakerWidth, 0.0f);
    std::vector<uint32_t> prompt;
    if (dir) {
        if (auto ok = ensure_trained_decoder(request.voice, *dir); !ok) return std::unexpected(ok.error());
        auto emb = cv::load_spk_emb(*dir);
        if (!emb) return std::unexpected(emb.error());
        speaker = std::move(*emb);
    } else if (request.reference_audio) {
        VX_INFO(kTtsTarget, msg::kStreamReference, *request.reference_audio);
        auto r = reference(models(), *request.reference_audio, stop);
        if (!r) return std::unexpected(r.error());
        prompt = std::move(r->tokens);
        speaker = std::move(r->speaker);
    }
    const CosyVoiceModels m = models();
    auto text_ids = encode(m, request.text);
    if (!text_ids) return std::unexpected(text_ids.error());
    VX_INFO(kTtsTarget, msg::kStreamTokenized, text_ids->size());
    auto instruct = instruction_ids(m);
    if (!instruct) return std::unexpected(instruct.error());

    std::vector<std::vector<uint32_t>> speech;
    size_t generated = 0;
    for (const auto& piece : text_pieces(*m.tokenizer, request.text, std::move(*text_ids))) {
        auto tokens = generate(m, params_.threads, piece, *instruct, {}, stop);
        if (!tokens) return std::unexpected(tokens.error());
        generated += tokens->size();
        if (!tokens->empty()) speech.push_back(std::move(*tokens));
    }
    if (generated == 0) return fail(msg::kNoSpeechTokens);
    VX_INFO(kTtsTarget, msg::kStreamSpeechTokens, generated);

    // The flow stage of the whole synthesis of the same voice: a trained
    // voice's on the flow model, a zero-shot one's on the ONNX flow encoder
    // and estimator (which need no flow model).
    const cv::NoiseSource source = noise();
    std::unique_ptr<tensor::Runner> runner;
    std::optional<FlowRun> flow;
    cv::HostTensor spks;
    if (dir) {
        if (!m.flow_model) return fail(msg::kFlowModelNotLoaded);
        auto r = make_runner(params_.threads);
        if (!r) return std::unexpected(r.error());
        runner = std::move(*r);
        flow.emplace(FlowRun{*runner, *m.flow_model, source, stop});
        auto s = flow->speaker(speaker);
        if (!s) return std::unexpected(s.error());
        spks = std::move(*s);
    }

    const size_t k = prompt.size();
    std::vector<float> tail;
    bool delivered = false;
    size_t chunks = 0, sent = 0;
    for (const auto& piece : speech) {
        std::vector<uint32_t> tokens = prompt;
        tokens.insert(tokens.end(), piece.begin(), piece.end());
        // mu of the whole piece once, then the mel of frames [start, start + len)
        std::function<std::expected<std::vector<float>, KernelError>(size_t, size_t)> mel_of;
        cv::HostTensor flow_mu;
        std::vector<float> onnx_mu;  // time-major
        size_t end = 2 * k + 2 * piece.size();
        if (flow) {
            auto mu = flow->mu(tokens);
            if (!mu) return std::unexpected(mu.error());
            flow_mu = std::move(*mu);
            mel_of = [&](size_t start, size_t len) -> std::expected<std::vector<float>, KernelError> {
                auto mu_c = narrow(flow_mu, start, len);
                if (!mu_c) return std::unexpected(mu_c.error());
                return flow->solve(std::move(*mu_c), spks);
            };
        } else {
            auto mu = flow_encoder(m, std::vector<int64_t>(tokens.begin(), tokens.end()), stop);
            if (!mu) return std::unexpected(mu.error());
            onnx_mu = std::move(*mu);
            cv::check_nan("flow_mu", onnx_mu);
            end = std::min(end, onnx_mu.size() / cv::kMelBins);
            mel_of = [&](size_t start, size_t len) {
                const auto rows = std::span<const float>(onnx_mu).subspan(start * cv::kMelBins, len * cv::kMelBins);
                return cv::flow_matching_onnx(m.flow_decoder_session, cell(m.spk_affine_w), cell(m.spk_affine_b), rows,
                                              len, speaker, {}, 0, source, stop);
            };
        }
        for (size_t start = 2 * k; start < end;) {
            if (stop.stop_requested()) return fail(msg::kCancelled);
            const size_t len = std::min(kChunkFrames, end - start);
            auto mel = mel_of(start, len);
            if (!mel) return std::unexpected(mel.error());
            cv::check_nan("stream_cfm_mel", *mel);
            auto cur = cv::hift_vocode(m.hift_session, *mel, mel->size() / cv::kMelBins, stop);
            if (!cur) return std::unexpected(cur.error());
            const size_t n = cur->size();
            VX_INFO(kTtsTarget, msg::kStreamChunk, chunks, start, start + len, n, static_cast<double>(n) / kSampleRate);
            const size_t o = std::min(n / 2, kFadeSamples);
            std::vector<float> out(*cur);
            for (size_t t = 0; t < o; ++t) {
                const float w = static_cast<float>(t) / static_cast<float>(o);
                const float a = t < tail.size() ? tail[t] : (*cur)[t];
                out[t] = (1.0f - w) * a + w * (*cur)[t];
            }
            if (n / 2 > 0)
                tail.assign(cur->end() - static_cast<std::ptrdiff_t>(o), cur->end());
            else
                tail.clear();
            if (n > o) {
                sink({to_pcm16(std::span<const float>(out).first(n - o)), kSampleRate, false});
                sent += n - o;
                delivered = true;
            }
            ++chunks;
            start += len;
        }
    }
    if (!tail.empty()) {
        sink({to_pcm16(tail), kSampleRate, true});
        sent += tail.size();
    } else if (!delivered) {
        return fail(msg::kStreamNoAudio);
    }
    VX_INFO(kTtsTarget, msg::kStreamComplete, sent, static_cast<double>(sent) / kSampleRate, chunks);
    return TtsAudio{"", duration_ms(sent)};
}

}  // namespace vx::plugins
