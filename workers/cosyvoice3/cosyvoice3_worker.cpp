// vexlume-cosyvoice3-worker: one resident session over the speech engine.
// "init" loads the model folder once; "tts" runs the engine's whole
// synthesis and puts the WAV at "output"; the three step jobs split the same
// zero-shot road: op_ref_feat (reference features into a folder),
// op_token_gen (speech tokens into a folder) and op_vocode (flow and
// vocoder into a WAV). A "seed" makes the flow's starting noise repeatable.
#include "cosyvoice3_worker_messages.h"

#include <fmt/format.h>
#include <iostream>

#include "vx/plugins/cosyvoice.h"
#include "vx/plugins/cosyvoice/chain.h"
#include "vx/plugins/cosyvoice/wav.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/generator.h"
#include "vx/tensor/threads.h"
#include "vx/worker/session.h"
#include "vx/worker/tensor_file.h"
#include "vx/worker/worker_messages.h"

namespace fs = std::filesystem;
namespace cv = vx::plugins::cosyvoice;

namespace vx::cosyvoice3_worker {

namespace {

using worker::error_reply;
using worker::text_of;
using Failed = std::unexpected<std::string>;

// The files of the two step folders.
constexpr std::string_view kPromptTokens = "prompt_tokens.bin";  // i32 [k]
constexpr std::string_view kPromptMel = "prompt_mel.bin";        // f32 [2k, kMelBins]
constexpr std::string_view kSpeaker = "speaker.bin";             // f32 [kSpeakerWidth]
constexpr std::string_view kSpeechTokens = "speech_tokens.bin";  // i32 [n]
constexpr std::string_view kPieces = "pieces.bin";               // i32 [pieces], their lengths

template <class T>
void read_into(const Json& from, std::string_view key, T& into) {
    auto it = from.find(std::string(key));
    if (it != from.end() && it->is_number()) into = it->get<T>();
}

// The geometries an init line may carry for models other than the released ones.
void read_geometry(const Json& init, plugins::CosyVoicePlugin::Params& p) {
    if (auto q = init.find("qwen2"); q != init.end() && q->is_object()) {
        read_into(*q, "hidden_size", p.qwen2.hidden_size);
        read_into(*q, "intermediate_size", p.qwen2.intermediate_size);
        read_into(*q, "num_hidden_layers", p.qwen2.num_hidden_layers);
        read_into(*q, "num_attention_heads", p.qwen2.num_attention_heads);
        read_into(*q, "num_key_value_heads", p.qwen2.num_key_value_heads);
        read_into(*q, "head_dim", p.qwen2.head_dim);
    }
    if (auto f = init.find("flow"); f != init.end() && f->is_object()) {
        if (auto e = f->find("encoder"); e != f->end() && e->is_object()) {
            read_into(*e, "width", p.flow.encoder.width);
            read_into(*e, "heads", p.flow.encoder.heads);
            read_into(*e, "head_dim", p.flow.encoder.head_dim);
            read_into(*e, "ff", p.flow.encoder.ff);
            read_into(*e, "blocks", p.flow.encoder.blocks);
            read_into(*e, "up_blocks", p.flow.encoder.up_blocks);
        }
        if (auto e = f->find("estimator"); e != f->end() && e->is_object()) {
            read_into(*e, "hidden", p.flow.estimator.hidden);
            read_into(*e, "heads", p.flow.estimator.heads);
            read_into(*e, "head_dim", p.flow.estimator.head_dim);
            read_into(*e, "mid_blocks", p.flow.estimator.mid_blocks);
            read_into(*e, "time_dim", p.flow.estimator.time_dim);
        }
    }
}

std::expected<void, std::string> make_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Failed(fmt::format(msg::kCreateDir, dir.string(), ec.message()));
    return {};
}

// The first of `keys` that names a path with nothing there.
std::optional<Json> missing_input(const Json& job, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (auto p = text_of(job, key); p && !p->empty() && !fs::exists(*p))
            return error_reply(fmt::format(worker::msg::kInputMissing, *p));
    return std::nullopt;
}

std::optional<std::string> required(const Json& job, std::string_view key, Json& reply) {
    auto v = text_of(job, key);
    if (!v || v->empty()) {
        reply = error_reply(fmt::format(worker::msg::kMissingKey, key));
        return std::nullopt;
    }
    return v;
}

// Moves the engine's file to where the job wants it (copying across file systems).
std::expected<void, std::string> move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
    fs::rename(from, to, ec);
    if (!ec) return {};
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return Failed(fmt::format(msg::kMoveFailed, to.string(), ec.message()));
    fs::remove(from, ec);
    return {};
}

class Worker {
public:
    Json handle(const Json& job, std::stop_token stop) {
        stop_ = stop;
        const std::string cmd = job.value("cmd", std::string());
        if (cmd == "init") return init(job);
        if (cmd != "tts" && cmd != "op_ref_feat" && cmd != "op_token_gen" && cmd != "op_vocode")
            return error_reply(fmt::format(worker::msg::kUnknownCommand, cmd));
        if (!engine_) return error_reply(load_error_.empty() ? std::string(msg::kNotInitialised) : load_error_);
        reseed(job);
        if (cmd == "tts") return tts(job);
        if (cmd == "op_ref_feat") return ref_feat(job);
        if (cmd == "op_token_gen") return token_gen(job);
        return vocode(job);
    }

private:
    Json init(const Json& job) {
        auto cpu = tensor::cpu_backend();
        if (!cpu) return error_reply(cpu.error());
        // The engine's own folders of the data home, the line's model folder first.
        plugins::CosyVoicePlugin::Params params = plugins::CosyVoicePlugin::default_params();
        if (auto dir = text_of(job, "model_dir")) params.models_dir = *dir;
        const std::string dir = params.models_dir.string();
        // A positive "threads" of the line, else the engines' default.
        auto threads = job.find("threads");
        params.threads = threads != job.end() && threads->is_number_integer() && threads->get<int64_t>() > 0
                             ? int(std::min<int64_t>(threads->get<int64_t>(), INT32_MAX))
                             : tensor::engine_threads();
        read_geometry(job, params);
        // The solver's noise comes from the generator of the current job.
        params.noise = [this](size_t n) { return generator_.normal(n); };
        engine_.reset();
        // The engine writes its utterances there before they are moved to the job's output.
        if (auto ok = make_dir(params.output_dir); !ok) return error_reply(ok.error());
        auto engine = plugins::cosyvoice_plugin_new(std::move(params));
        if (auto ok = engine->initialize(); !ok) {
            load_error_ = fmt::format(msg::kLoadFailed, ok.error().display());
            return error_reply(load_error_);
        }
        load_error_.clear();
        engine_ = std::move(engine);
        worker::progress(fmt::format(msg::kReady, dir));
        return {{"status", "ready"}, {"threads", engine_->params().threads}, {"cpu", (*cpu)->variant}};
    }

    // A job's "seed" (a whole number from 0) fixes the noise; else it is drawn afresh.
    void reseed(const Json& job) {
        auto s = job.find("seed");
        generator_ = tensor::Generator(s != job.end() && s->is_number_integer() && s->get<int64_t>() >= 0
                                           ? std::optional<uint64_t>(s->get<uint64_t>())
                                           : std::nullopt);
    }

    Json tts(const Json& job) {
        if (auto missing = missing_input(job, {"reference_audio"})) return *missing;
        const std::string text = text_of(job, "text").value_or("");
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) return error_reply(std::string(msg::kBlankText));
        auto out = text_of(job, "output");
        if (!out) return error_reply(fmt::format(worker::msg::kMissingKey, "output"));
        records::TTSRequest request{text, text_of(job, "voice").value_or(""), 1.0f, text_of(job, "reference_audio"),
                                    text_of(job, "prompt_text")};
        auto audio = engine_->synthesize(std::move(request), stop_);
        if (!audio) return error_reply(fmt::format(msg::kSynthesisFailed, audio.error().display()));
        std::string written = audio->audio_path;
        if (!out->empty()) {
            if (auto moved = move_file(written, *out); !moved) return error_reply(moved.error());
            written = *out;
        }
        worker::progress(fmt::format(msg::kSynthesised, written, audio->duration_ms));
        return {{"output", written}, {"duration_ms", audio->duration_ms}};
    }

    Json ref_feat(const Json& job) {
        Json reply;
        auto audio = required(job, "audio", reply);
        if (!audio) return reply;
        if (auto missing = missing_input(job, {"audio"})) return *missing;
        auto dir = required(job, "out_dir", reply);
        if (!dir) return reply;
        auto ref = cv::reference(engine_->models(), *audio, stop_);
        if (!ref) return error_reply(fmt::format(msg::kReferenceFailed, ref.error().display()));
        if (auto ok = make_dir(*dir); !ok) return error_reply(ok.error());
        const fs::path d(*dir);
        const auto n = static_cast<int64_t>(ref->tokens.size()), width = static_cast<int64_t>(ref->speaker.size());
        for (auto written :
             {worker::write_tensor(d / kPromptTokens, worker::Tensor::ints({n}, {ref->tokens.begin(), ref->tokens.end()})),
              worker::write_tensor(d / kPromptMel, worker::Tensor::floats({2 * n, static_cast<int64_t>(cv::kMelBins)},
                                                                          std::move(ref->mel))),
              worker::write_tensor(d / kSpeaker, worker::Tensor::floats({width}, std::move(ref->speaker)))})
            if (!written) return error_reply(written.error());
        return {{"output", {{"ref", *dir}}}};
    }

    Json token_gen(const Json& job) {
        if (auto missing = missing_input(job, {"ref_dir"})) return *missing;
        const std::string text = text_of(job, "text").value_or("");
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) return error_reply(std::string(msg::kBlankText));
        Json reply;
        auto dir = required(job, "out_dir", reply);
        if (!dir) return reply;
        const plugins::CosyVoiceModels m = engine_->models();
        if (!m.tokenizer || !m.qwen2_model) return error_reply(std::string(msg::kNotInitialised));
        auto ids = cv::encode(m, text);
        if (!ids) return error_reply(fmt::format(msg::kTokenFailed, ids.error().display()));
        auto script = cv::script(m, text, std::move(*ids));
        if (!script) return error_reply(fmt::format(msg::kTokenFailed, script.error().display()));
        std::vector<int32_t> all, pieces;
        auto keep = [&](std::vector<uint32_t> speech) -> cv::Made<void> {
            if (speech.empty()) return {};
            all.insert(all.end(), speech.begin(), speech.end());
            pieces.push_back(static_cast<int32_t>(speech.size()));
            return {};
        };
        auto generated =
            cv::generate_pieces(m, engine_->params().threads, *script, engine_->params().debug_dir, keep, stop_);
        if (!generated) return error_reply(fmt::format(msg::kTokenFailed, generated.error().display()));
        if (all.empty()) return error_reply(std::string(msg::kNoSpeechTokens));
        if (auto ok = make_dir(*dir); !ok) return error_reply(ok.error());
        const fs::path d(*dir);
        const auto n = static_cast<int64_t>(all.size()), p = static_cast<int64_t>(pieces.size());
        if (auto ok = worker::write_tensor(d / kSpeechTokens, worker::Tensor::ints({n}, std::move(all))); !ok)
            return error_reply(ok.error());
        if (auto ok = worker::write_tensor(d / kPieces, worker::Tensor::ints({p}, std::move(pieces))); !ok)
            return error_reply(ok.error());
        return {{"output", {{"tokens", *dir}}}};
    }

    Json vocode(const Json& job) {
        if (auto missing = missing_input(job, {"ref_dir", "tokens_dir"})) return *missing;
        Json reply;
        auto tokens_dir = required(job, "tokens_dir", reply);
        if (!tokens_dir) return reply;
        auto out = required(job, "output", reply);
        if (!out) return reply;
        auto samples = speak_tokens(*tokens_dir, text_of(job, "ref_dir").value_or(""));
        if (!samples) return error_reply(samples.error());
        std::error_code ec;
        if (fs::path(*out).has_parent_path()) fs::create_directories(fs::path(*out).parent_path(), ec);
        if (auto ok = cv::write_wav_24k(*out, *samples); !ok)
            return error_reply(fmt::format(msg::kVocodeFailed, ok.error().display()));
        return {{"output", {{"audio", *out}}}};
    }

    // The engine's zero-shot voice over each generated piece, conditioned by
    // the reference folder's prompt (none without one).
    std::expected<std::vector<float>, std::string> speak_tokens(const fs::path& tokens_dir, const std::string& ref_dir) {
        const int64_t any[] = {-1}, frames[] = {-1, static_cast<int64_t>(cv::kMelBins)},
                      speaker_shape[] = {static_cast<int64_t>(cv::kSpeakerWidth)};
        auto speech = worker::read_tensor(tokens_dir / kSpeechTokens, worker::DType::I32, any);
        if (!speech) return Failed(speech.error());
        auto pieces = worker::read_tensor(tokens_dir / kPieces, worker::DType::I32, any);
        if (!pieces) return Failed(pieces.error());
        worker::Tensor prompt = worker::Tensor::ints({0}, {}), mel = worker::Tensor::floats({0, frames[1]}, {}),
                       speaker = worker::Tensor::floats({speaker_shape[0]}, std::vector<float>(cv::kSpeakerWidth, 0.0f));
        if (!ref_dir.empty()) {
            const fs::path d(ref_dir);
            auto p = worker::read_tensor(d / kPromptTokens, worker::DType::I32, any);
            if (!p) return Failed(p.error());
            auto m = worker::read_tensor(d / kPromptMel, worker::DType::F32, frames);
            if (!m) return Failed(m.error());
            auto s = worker::read_tensor(d / kSpeaker, worker::DType::F32, speaker_shape);
            if (!s) return Failed(s.error());
            if (m->shape[0] != 2 * p->shape[0]) return Failed(fmt::format(msg::kRefMismatch, ref_dir));
            prompt = std::move(*p), mel = std::move(*m), speaker = std::move(*s);
        }
        int64_t total = 0;
        for (int32_t n : pieces->i32) {
            if (n <= 0) return Failed(fmt::format(msg::kPiecesMismatch, tokens_dir.string()));
            total += n;
        }
        if (total != speech->shape[0]) return Failed(fmt::format(msg::kPiecesMismatch, tokens_dir.string()));

        cv::Reference ref{{prompt.i32.begin(), prompt.i32.end()}, std::move(mel.f32), std::move(speaker.f32)};
        cv::Voice voice = cv::Voice::zero_shot(engine_->models(), std::move(ref),
                                               [this](size_t count) { return generator_.normal(count); });
        std::vector<float> samples;
        size_t at = 0;
        for (int32_t n : pieces->i32) {
            const std::vector<uint32_t> piece(speech->i32.begin() + static_cast<std::ptrdiff_t>(at),
                                              speech->i32.begin() + static_cast<std::ptrdiff_t>(at + size_t(n)));
            at += size_t(n);
            auto wave = voice.samples(piece, stop_);
            if (!wave) return Failed(fmt::format(msg::kVocodeFailed, wave.error().display()));
            samples.insert(samples.end(), wave->begin(), wave->end());
        }
        return samples;
    }

    std::shared_ptr<plugins::CosyVoicePlugin> engine_;
    std::string load_error_;
    tensor::Generator generator_{std::nullopt};
    std::stop_token stop_;  // of the job being handled
};

}  // namespace

}  // namespace vx::cosyvoice3_worker

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--help") {
        std::cout << "vexlume-cosyvoice3-worker: CosyVoice3 speech over JSON lines (init, tts, op_ref_feat, "
                     "op_token_gen, op_vocode)\n";
        return 0;
    }
    vx::cosyvoice3_worker::Worker worker;
    vx::worker::run_session(std::cin, std::cout,
                            [&](const vx::Json& job, std::stop_token stop) { return worker.handle(job, stop); });
}
