// Synthesis on the engine, the three callers of the speech chain: the whole
// utterance written as one WAV file (zero-shot on the ONNX flow stages, or a
// trained voice on the flow model), the same utterance streamed to a sink in
// cross-faded chunks, trained voices put into the flow model, and the voice
// list.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>

#include "vx/log.h"
#include "vx/plugins/cosyvoice.h"
#include "vx/plugins/cosyvoice/chain.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/debug_file.h"
#include "vx/plugins/cosyvoice/util.h"
#include "vx/plugins/cosyvoice/voice.h"
#include "vx/plugins/cosyvoice/wav.h"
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

std::unexpected<KernelError> fail(std::string_view text) { return std::unexpected(KernelError::inference_failed(std::string(text))); }

std::string id_list(std::span<const uint32_t> ids, size_t most) {
    return fmt::format("[{}]", fmt::join(ids.first(std::min(ids.size(), most)), ", "));
}

uint64_t duration_ms(size_t samples) {
    const double ms = static_cast<double>(samples) / static_cast<double>(kSampleRate) * 1000.0;
    if (!(ms > 0)) return 0;
    if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ms);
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

// What one call speaks: the models it runs on, the request's text in pieces
// and the voice.
struct CosyVoicePlugin::Speech {
    CosyVoiceModels m;
    cv::Script script;
    cv::Voice voice;
};

TtsPlugin::Result<CosyVoicePlugin::Speech> CosyVoicePlugin::set_up(const TTSRequest& request,
                                                                   const std::optional<fs::path>& trained,
                                                                   bool streamed, std::stop_token stop) {
    std::vector<float> speaker;
    if (trained) {
        if (auto ok = ensure_trained_decoder(request.voice, *trained); !ok) return std::unexpected(ok.error());
        auto emb = cv::load_spk_emb(*trained);
        if (!emb) return std::unexpected(emb.error());
        speaker = std::move(*emb);
    }
    // A zero-shot voice's prompt, from the request's recording when it names one.
    cv::Reference ref;
    auto read_reference = [&](const CosyVoiceModels& m) -> TtsPlugin::Result<void> {
        if (trained || !request.reference_audio) return {};
        if (streamed) VX_INFO(kTtsTarget, msg::kStreamReference, *request.reference_audio);
        else VX_INFO(kTtsTarget, msg::kExtracting, *request.reference_audio);
        auto r = cv::reference(m, *request.reference_audio, stop);
        if (!r) return std::unexpected(r.error());
        ref = std::move(*r);
        const size_t k = ref.tokens.size();
        if (!streamed) VX_INFO(kTtsTarget, msg::kAligned, k, k, ref.all_tokens, 2 * k, 2 * k, ref.mel_frames);
        return {};
    };
    // The stream reads the recording before the text, whole synthesis after
    // it and its debug record.
    if (streamed)
        if (auto ok = read_reference(models()); !ok) return std::unexpected(ok.error());
    CosyVoiceModels m = models();
    auto text_ids = cv::encode(m, request.text);
    if (!text_ids) return std::unexpected(text_ids.error());
    size_t prompt_text_ids = 0;
    if (streamed) {
        VX_INFO(kTtsTarget, msg::kStreamTokenized, text_ids->size());
    } else if (trained) {
        VX_INFO(kTtsTarget, msg::kTrainedTokenized, text_ids->size());
    } else {
        VX_INFO(kTtsTarget, msg::kTokenized, text_ids->size(), id_list(*text_ids, 20));
        if (text_ids->size() > 20) VX_INFO(kTtsTarget, msg::kMoreTokens, text_ids->size() - 20);
        cv::append_debug_file(params_.debug_dir,
                              fmt::format(msg::kDebugCall, cv::wall_nanoseconds(real_clock()), request.text,
                                          request.voice, text_ids->size(), id_list(*text_ids, 30),
                                          request.reference_audio ? "true" : "false"));
        if (auto ok = read_reference(m); !ok) return std::unexpected(ok.error());
        // The reference text is tokenized for the log only: this mode's
        // language model does not read it.
        if (request.reference_text && !request.reference_text->empty()) {
            if (!m.tokenizer) return fail(msg::kTokenizerNotLoaded);
            auto ids = m.tokenizer->encode(*request.reference_text, true);
            VX_INFO(kTtsTarget, msg::kPromptText, ids.size(), id_list(ids, 10));
            prompt_text_ids = ids.size();
        }
    }
    auto script = cv::script(m, request.text, std::move(*text_ids));
    if (!script) return std::unexpected(script.error());
    if (prompt_text_ids > 0) VX_INFO(kTtsTarget, msg::kRefTextUnused, prompt_text_ids);
    auto voice = trained ? cv::Voice::trained(m, speaker, params_.threads, noise(), stop)
                         : cv::Made<cv::Voice>(cv::Voice::zero_shot(m, std::move(ref), noise()));
    if (!voice) return std::unexpected(voice.error());
    return Speech{std::move(m), std::move(*script), std::move(*voice)};
}

// The whole utterance, each piece solved at once, written as one WAV file.
TtsPlugin::Result<TtsAudio> CosyVoicePlugin::speak(const TTSRequest& request, std::stop_token stop) {
    VX_INFO(kTtsTarget, msg::kSynthesize, request.text.size(), request.voice);
    const auto dir = cv::trained_voice_dir(voice_library_dir(), request.voice);
    if (dir) VX_INFO(kTtsTarget, msg::kTrainedSynthesis, request.voice, dir->string());
    auto speech = set_up(request, dir, false, stop);
    if (!speech) return std::unexpected(speech.error());
    std::vector<float> samples;
    auto keep = [&](cv::SpokenChunk piece) -> cv::Made<void> {
        samples.insert(samples.end(), piece.samples.begin(), piece.samples.end());
        return {};
    };
    auto spoken = cv::speak(speech->m, params_.threads, speech->script, speech->voice, params_.debug_dir,
                            cv::kWholePiece, keep, stop);
    if (!spoken) return std::unexpected(spoken.error());
    auto path = cv::save_wav_24k(params_.output_dir, dir ? "cosyvoice_trained" : "cosyvoice", samples);
    if (!path) return std::unexpected(path.error());
    TtsAudio out{utf8::lossy(path->native()), duration_ms(samples.size())};
    if (dir) VX_INFO(kTtsTarget, msg::kTrainedComplete, out.audio_path, out.duration_ms);
    else VX_INFO(kTtsTarget, msg::kSynthesisComplete, out.audio_path, out.duration_ms);
    return out;
}

// The whole synthesis's chain in chunks of at most 40 frames, each handed to
// the sink as soon as it is made, its last samples held back and faded into
// the next chunk's first; a piece of one chunk gives the samples of the
// whole call for the same request and noise.
TtsPlugin::Result<TtsAudio> CosyVoicePlugin::stream(const TTSRequest& request, const TtsChunkSink& sink,
                                                    std::stop_token stop) {
    VX_INFO(kTtsTarget, msg::kSynthesizeStream, request.text.size(), request.voice);
    const auto dir = cv::trained_voice_dir(voice_library_dir(), request.voice);
    VX_INFO(kTtsTarget, msg::kStreaming, request.voice, dir ? "true" : "false");
    auto speech = set_up(request, dir, true, stop);
    if (!speech) return std::unexpected(speech.error());

    cv::CrossFade fade;
    bool delivered = false;
    size_t chunks = 0, sent = 0;
    auto hand_on = [&](cv::SpokenChunk chunk) -> cv::Made<void> {
        const size_t n = chunk.samples.size();
        if (chunk.opens_piece) VX_INFO(kTtsTarget, msg::kStreamSpeechTokens, chunk.tokens);
        VX_INFO(kTtsTarget, msg::kStreamChunk, chunks, chunk.from, chunk.to, n, static_cast<double>(n) / kSampleRate);
        const std::vector<float> out = fade.join(chunk.samples);
        if (!out.empty()) {
            sink({to_pcm16(out), kSampleRate, false});
            sent += out.size();
            delivered = true;
        }
        ++chunks;
        if (stop.stop_requested()) return fail(msg::kCancelled);
        return {};
    };
    auto spoken = cv::speak(speech->m, params_.threads, speech->script, speech->voice, {}, cv::kChunkFrames, hand_on,
                            stop);
    if (!spoken) return std::unexpected(spoken.error());
    if (!fade.held().empty()) {
        sink({to_pcm16(fade.held()), kSampleRate, true});
        sent += fade.held().size();
    } else if (!delivered) {
        return fail(msg::kStreamNoAudio);
    }
    VX_INFO(kTtsTarget, msg::kStreamComplete, sent, static_cast<double>(sent) / kSampleRate, chunks);
    return TtsAudio{"", duration_ms(sent)};
}

}  // namespace vx::plugins
