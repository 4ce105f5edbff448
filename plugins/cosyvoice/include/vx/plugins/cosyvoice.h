// The speech-engine plugin (registered as "plugin-tts", reports itself as
// "plugin-cosyvoice"): its model slots and weight cells, filled together by
// initialize from the engine's model folder, its built-in voices, and the
// call lock that lets one engine call run at a time.
#pragma once

#include "vx/plugins/tts.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "vx/plugins/cosyvoice/flow_model.h"
#include "vx/plugins/cosyvoice/qwen2.h"
#include "vx/semaphore.h"

namespace vx::tokenizer {
class Tokenizer;
}

namespace vx::plugins {

namespace cosyvoice {
struct OnnxSession;
struct WeightCell;
}  // namespace cosyvoice

// What initialize loads. A pointer is empty while its model is not loaded;
// a running call keeps its own copies, so emptying a slot never pulls a
// model from under it.
struct CosyVoiceModels {
    using Session = std::shared_ptr<const cosyvoice::OnnxSession>;
    using Cell = std::shared_ptr<const cosyvoice::WeightCell>;

    // The slots that shutdown empties, in its order.
    std::shared_ptr<const cosyvoice::Qwen2Model> qwen2_model;
    Session flow_encoder_session, flow_decoder_session, hift_session, campplus_session, mel_fbank_session,
        whisper_logmel_session, speech_tokenizer_session, feat_mel_24k_session;
    std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
    // Kept across shutdown.
    std::shared_ptr<const cosyvoice::FlowModel> flow_model;
    std::optional<std::string> loaded_voice;
    Cell text_embed, speech_embed, llm_decoder_w, llm_decoder_b, llm_embed, spk_affine_w, spk_affine_b;
};

class CosyVoicePlugin final : public TtsPlugin {
public:
    // The engine's folder in the data home's models folder: the model
    // manifest's CosyVoice3 entry, the one its readiness checks and its
    // files are placed in. The engine read "cosyvoice" there before.
    static constexpr std::string_view kModelFolder = "cosyvoice3";
    static constexpr std::string_view kOlderModelFolder = "cosyvoice";

    struct Params {
        std::filesystem::path models_dir;  // <data home>/models/cosyvoice3
        std::filesystem::path output_dir;  // <data home>/output: the utterances and the voice library
        // How long shutdown waits for a running call to stop.
        std::chrono::milliseconds shutdown_wait{3000};
        // What the weight files' shapes leave open of the language and flow
        // models' geometry (head widths where only heads x width is stored,
        // epsilons, rotary settings); initialise reads the rest from the files.
        cosyvoice::Qwen2Config qwen2{};
        cosyvoice::FlowModelGeometry flow{};
        // The solvers' starting noise; empty: standard normal from a generator
        // seeded from the system.
        cosyvoice::NoiseSource noise{};
        // Threads of the language and flow models; 0: tensor::engine_threads().
        int threads = 0;
        // The debug record's folder, out of the output folder the library
        // lists (<data home>/cache/cosyvoice); empty: no record.
        std::filesystem::path debug_dir{};
    };
    // The folders of the current data home.
    static Params default_params();

    explicit CosyVoicePlugin(Params params);

    std::string id() const override { return "plugin-cosyvoice"; }
    std::string name() const override { return "CosyVoice2"; }
    std::string version() const override { return "0.1.0"; }
    std::string description() const override { return "CosyVoice2 zero-shot multi-lingual TTS (Apache 2.0)"; }
    // Reads every model file into a staging set and swaps it in only when
    // the whole run succeeds; a failed run leaves the engine as it was.
    std::expected<void, kernel::KernelError> initialize() override;
    // Asks a running call to stop, waits for it at most shutdown_wait, and
    // empties the ten slots either way.
    std::expected<void, kernel::KernelError> shutdown() override;

    Result<TtsAudio> synthesize(TTSRequest request, std::stop_token stop = {}) override;
    Result<TtsAudio> synthesize_stream(TTSRequest request, TtsChunkSink sink, std::stop_token stop = {}) override;
    // The four built-in voices, then the trained voices of the library; never waits.
    std::vector<VoiceInfo> list_voices() const override;

    const Params& params() const { return params_; }
    std::filesystem::path voice_library_dir() const { return params_.output_dir / "voice_library"; }
    // A copy of what is loaded now.
    CosyVoiceModels models() const;

private:
    // The call lock for one engine call, with the call's stop source kept
    // so that shutdown can ask it to end.
    class Call;
    std::expected<std::unique_ptr<Call>, kernel::KernelError> begin_call(std::stop_token stop);

    // Makes the flow model carry the trained voice's estimator; nothing is
    // read when it already does. A failed load keeps the set and the record.
    std::expected<void, kernel::KernelError> ensure_trained_decoder(const std::string& voice,
                                                                    const std::filesystem::path& dir);
    cosyvoice::NoiseSource noise() const;
    // The bodies of synthesize and synthesize_stream, under the call lock.
    Result<TtsAudio> speak(const TTSRequest& request, std::stop_token stop);
    Result<TtsAudio> stream(const TTSRequest& request, const TtsChunkSink& sink, std::stop_token stop);
    // What both speak: the trained voice of `trained` (its decoder put into
    // the flow model first) or else a zero-shot voice on the request's
    // recording, if it names one, and the text in pieces; the stream's log
    // lines, or whole synthesis's with its debug record.
    struct Speech;
    Result<Speech> set_up(const TTSRequest& request, const std::optional<std::filesystem::path>& trained,
                          bool streamed, std::stop_token stop);

    Params params_;
    std::vector<VoiceInfo> voices_;
    Semaphore call_lock_{1};
    mutable std::mutex mutex_;  // guards models_ and running_
    CosyVoiceModels models_;
    std::shared_ptr<std::stop_source> running_;
};

// Mono samples to 16-bit PCM for a stream: clamped to [-1, 1], scaled by
// 32767 and truncated; NaN gives 0.
std::vector<int16_t> to_pcm16(std::span<const float> samples);

// Every model slot empty; reads no file and cannot fail. (Shared: the object
// holds its own lock and is never moved.)
std::shared_ptr<CosyVoicePlugin> cosyvoice_plugin_new(CosyVoicePlugin::Params params = CosyVoicePlugin::default_params());

}  // namespace vx::plugins
