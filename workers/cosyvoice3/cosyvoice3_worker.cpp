// vexlume-cosyvoice3-worker: one resident session over the speech engine.
// "init" loads the model folder once; "tts" runs the engine's whole
// synthesis and puts the WAV at "output"; the three step jobs split the same
// zero-shot road: op_ref_feat (reference features into a folder),
// op_token_gen (speech tokens into a folder) and op_vocode (flow and
// vocoder into a WAV). A "seed" makes the flow's starting noise repeatable.
#include "cosyvoice3_worker_messages.h"

#include <fmt/format.h>
#include <iostream>

#include "vx/paths.h"
#include "vx/plugins/cosyvoice.h"
#include "vx/plugins/cosyvoice/audio.h"
#include "vx/plugins/cosyvoice/infer.h"
#include "vx/plugins/cosyvoice/wav.h"
#include "vx/plugins/cosyvoice/weights.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/generator.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/threads.h"
#include "vx/tokenizer/tokenizer.h"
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

// The instruction the engine puts before every text, and the length of the
// text pieces generation takes at once.
constexpr std::string_view kInstruction = "请用中文自然地朗读以下文本：";
constexpr size_t kPieceTokens = 50;

// The files of the two step folders.
constexpr std::string_view kPromptTokens = "prompt_tokens.bin";  // i32 [k]
constexpr std::string_view kPromptMel = "prompt_mel.bin";        // f32 [2k, 80]
constexpr std::string_view kSpeaker = "speaker.bin";             // f32 [192]
constexpr std::string_view kSpeechTokens = "speech_tokens.bin";  // i32 [n]
constexpr std::string_view kPieces = "pieces.bin";               // i32 [pieces], their lengths

std::span<const float> cell(const plugins::CosyVoiceModels::Cell& c) {
    return c ? c->values : std::span<const float>{};
}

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
        const std::string dir = text_of(job, "model_dir").value_or((paths::data_home_dir() / "models" / "cosyvoice3").string());
        plugins::CosyVoicePlugin::Params params{dir, paths::data_home_dir() / "output"};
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
        const plugins::CosyVoiceModels m = engine_->models();
        auto tokens = cv::extract_speech_tokens(m, *audio, stop_);
        if (!tokens) return error_reply(fmt::format(msg::kReferenceFailed, tokens.error().display()));
        auto mel = cv::extract_prompt_mel(m, *audio, stop_);
        if (!mel) return error_reply(fmt::format(msg::kReferenceFailed, mel.error().display()));
        auto speaker = cv::extract_speaker_embedding(m, *audio, stop_);
        if (!speaker) return error_reply(fmt::format(msg::kReferenceFailed, speaker.error().display()));
        // The prompt keeps as many tokens as it has pairs of mel frames.
        const size_t k = std::min(mel->size() / (2 * cv::kMelBins), tokens->size());
        tokens->resize(k);
        mel->resize(2 * k * cv::kMelBins);
        if (auto ok = make_dir(*dir); !ok) return error_reply(ok.error());
        const fs::path d(*dir);
        const auto n = static_cast<int64_t>(k), width = static_cast<int64_t>(speaker->size());
        for (auto written : {worker::write_tensor(d / kPromptTokens, worker::Tensor::ints({n}, {tokens->begin(), tokens->end()})),
                             worker::write_tensor(d / kPromptMel, worker::Tensor::floats({2 * n, static_cast<int64_t>(cv::kMelBins)}, std::move(*mel))),
                             worker::write_tensor(d / kSpeaker, worker::Tensor::floats({width}, std::move(*speaker)))})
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
        const std::vector<uint32_t> ids = m.tokenizer->encode(text, true);
        const std::vector<uint32_t> instruct = m.tokenizer->encode(kInstruction, true);
        std::vector<int32_t> all, pieces;
        for (size_t at = 0; at < ids.size(); at += kPieceTokens) {
            const std::span<const uint32_t> piece =
                std::span(ids).subspan(at, std::min(kPieceTokens, ids.size() - at));
            auto runner = tensor::Runner::create({.n_threads = engine_->params().threads});
            if (!runner) return error_reply(fmt::format(msg::kTokenFailed, runner.error()));
            auto step = cv::qwen2_logits(*m.qwen2_model, **runner, cell(m.llm_decoder_w), cell(m.llm_decoder_b), stop_);
            auto speech = cv::generate_speech_tokens(
                step, {cell(m.text_embed), cell(m.llm_embed), cell(m.speech_embed)}, piece, instruct,
                engine_->params().output_dir, stop_);
            if (!speech) return error_reply(fmt::format(msg::kTokenFailed, speech.error().display()));
            if (speech->empty()) continue;
            all.insert(all.end(), speech->begin(), speech->end());
            pieces.push_back(static_cast<int32_t>(speech->size()));
        }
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

    // The flow and the vocoder over each generated piece after the prompt's
    // tokens, the prompt's frames trimmed off again: the engine's own road.
    std::expected<std::vector<float>, std::string> speak_tokens(const fs::path& tokens_dir, const std::string& ref_dir) {
        const int64_t any[] = {-1}, frames[] = {-1, static_cast<int64_t>(cv::kMelBins)},
                      speaker_shape[] = {static_cast<int64_t>(cv::kSpeakerWidth)};
        auto speech = worker::read_tensor(tokens_dir / kSpeechTokens, worker::DType::I32, any);
        if (!speech) return Failed(speech.error());
        auto pieces = worker::read_tensor(tokens_dir / kPieces, worker::DType::I32, any);
        if (!pieces) return Failed(pieces.error());
        worker::Tensor prompt = worker::Tensor::ints({0}, {}), mel = worker::Tensor::floats({0, 80}, {}),
                       speaker = worker::Tensor::floats({192}, std::vector<float>(cv::kSpeakerWidth, 0.0f));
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

        const plugins::CosyVoiceModels m = engine_->models();
        if (!m.flow_encoder_session) return Failed(std::string(msg::kNotInitialised));
        const size_t k = prompt.i32.size();
        std::vector<float> samples;
        size_t at = 0;
        for (int32_t n : pieces->i32) {
            std::vector<int64_t> tokens(prompt.i32.begin(), prompt.i32.end());
            tokens.insert(tokens.end(), speech->i32.begin() + static_cast<std::ptrdiff_t>(at),
                          speech->i32.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(n)));
            at += static_cast<size_t>(n);
            const int64_t len[] = {static_cast<int64_t>(tokens.size())};
            const cv::OnnxInput in[] = {{"speech_tokens", std::span<const int64_t>(tokens), {1, len[0]}},
                                        {"token_lens", std::span<const int64_t>(len), {1}}};
            auto mu = cv::run_onnx(*m.flow_encoder_session, in, 1, stop_);
            if (!mu) return Failed(fmt::format(msg::kFlowEncoder, mu.error().text));
            const std::vector<float>& mu_values = mu->front().values;
            auto flow = cv::flow_matching_onnx(m.flow_decoder_session, cell(m.spk_affine_w), cell(m.spk_affine_b),
                                               mu_values, mu_values.size() / cv::kMelBins, speaker.f32, mel.f32,
                                               mel.f32.size() / cv::kMelBins,
                                               [this](size_t count) { return generator_.normal(count); }, stop_);
            if (!flow) return Failed(fmt::format(msg::kVocodeFailed, flow.error().display()));
            const size_t t = flow->size() / cv::kMelBins;
            size_t kept = t;
            if (k > 0 && 2 * k < t) {
                *flow = cv::drop_leading_frames(*flow, t, 2 * k);
                kept = t - 2 * k;
            }
            auto wave = cv::hift_vocode(m.hift_session, *flow, kept, stop_);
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
