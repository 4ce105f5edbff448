// The speech plugin's lifecycle: initialisation from the engine's model
// folder into a staging set swapped in whole, shutdown that never waits
// without bound for a running call, the call lock every engine call takes,
// and the built-in voices, listed in every state.
#include "vx/plugins/cosyvoice.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <system_error>

#include "vx/log.h"
#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/flow_model.h"
#include "vx/plugins/cosyvoice/geometry.h"
#include "vx/plugins/cosyvoice/onnx.h"
#include "vx/plugins/cosyvoice/qwen2.h"
#include "vx/plugins/cosyvoice/weights.h"
#include "vx/tokenizer/tokenizer.h"

namespace vx::plugins {

namespace msg = cosyvoice::msg;
namespace fs = std::filesystem;
using kernel::KernelError;

namespace {
constexpr std::string_view kTarget = "vexlume::plugins::cosyvoice::plugin";

// One ONNX session of the plugin. The slot is a pointer to member, not a session, so the same
// entry can fill a staging set in load_sessions and clear the live set in shutdown.
struct OnnxFile {
    std::string_view file;
    std::string_view label;
    CosyVoiceModels::Session CosyVoiceModels::* slot;
    cosyvoice::OnnxGroup group;
};
// The order here is the order the sessions load in and the order check_files lists missing files
// in. A new entry is picked up by loading, by that list and by shutdown without further code, but
// its file stays optional: a missing one only logs a warning.
constexpr std::array kOnnxFiles{
    OnnxFile{"flow.encoder.fp32.onnx", "Flow Encoder", &CosyVoiceModels::flow_encoder_session, cosyvoice::OnnxGroup::Gpu},
    OnnxFile{"flow.decoder.estimator.fp32.onnx", "Flow Decoder", &CosyVoiceModels::flow_decoder_session,
             cosyvoice::OnnxGroup::Gpu},
    OnnxFile{"hift_noistft.onnx", "HiFTNet", &CosyVoiceModels::hift_session, cosyvoice::OnnxGroup::Gpu},
    OnnxFile{"campplus.onnx", "CAM++", &CosyVoiceModels::campplus_session, cosyvoice::OnnxGroup::Cpu},
    OnnxFile{"mel_fbank.onnx", "Mel FBank", &CosyVoiceModels::mel_fbank_session, cosyvoice::OnnxGroup::Cpu},
    OnnxFile{"whisper_logmel.onnx", "Whisper LogMel", &CosyVoiceModels::whisper_logmel_session,
             cosyvoice::OnnxGroup::Cpu},
    OnnxFile{"speech_tokenizer_v2.onnx", "Speech Tokenizer", &CosyVoiceModels::speech_tokenizer_session,
             cosyvoice::OnnxGroup::Cpu},
    OnnxFile{"feat_mel_24k.onnx", "Feat Mel 24k", &CosyVoiceModels::feat_mel_24k_session, cosyvoice::OnnxGroup::Cpu},
};

// One tensor to read from a weight file in the model folder, and the member of CosyVoiceModels
// that receives it.
struct CellFile {
    std::string_view file;
    std::string_view tensor;
    CosyVoiceModels::Cell CosyVoiceModels::* cell;
};

// Stops at the first tensor that cannot be read and returns its error. Cells read before it have
// already been replaced in the target, so the target must be a set the caller can throw away, as
// initialize does with its staging copy.
std::expected<void, KernelError> load_cells(const fs::path& dir, CosyVoiceModels& into,
                                            std::initializer_list<CellFile> cells) {
    for (const CellFile& c : cells) {
        auto cell = cosyvoice::load_weight_f32(dir / c.file, c.tensor);
        if (!cell) return std::unexpected(cell.error());
        into.*c.cell = std::move(*cell);
    }
    return {};
}

// The number of floats, not of rows. The cell is dereferenced unchecked, so it may only be asked
// for after load_cells has succeeded for that cell.
size_t length(const CosyVoiceModels::Cell& cell) { return cell->values.size(); }

// The Qwen2 model over "llm.safetensors", its geometry read from the file's
// shapes: an unreadable store fails the run, a model that cannot be built
// keeps the one loaded before.
std::expected<void, KernelError> load_language_model(const fs::path& path, const cosyvoice::Qwen2Config& config,
                                                     CosyVoiceModels& into) {
    VX_INFO(kTarget, msg::kLoadingQwen2, path.string());
    // A missing file counts as success here and leaves the earlier model in place. During
    // initialize, check_files has already asked for this same file, so this branch only matters if
    // it disappears in between.
    if (!fs::exists(path)) {
        VX_WARN(kTarget, msg::kQwen2NotFound, path.string());
        return {};
    }
    auto file = tensor::WeightFile::open(path);
    if (!file) return std::unexpected(KernelError::inference_failed(fmt::format(msg::kQwen2Store, path.string(), file.error())));
    auto geometry = cosyvoice::qwen2_geometry(**file, config);
    if (!geometry) {
        VX_WARN(kTarget, msg::kQwen2Failed, geometry.error());
        return {};
    }
    // The store is scoped to "model", so the builder asks for names relative to that prefix in the
    // same file that supplied the geometry.
    auto model = cosyvoice::build_qwen2(*geometry, tensor::WeightStore(*file).scope("model"));
    if (!model) {
        VX_WARN(kTarget, msg::kQwen2Failed, model.error());
        return {};
    }
    VX_INFO(kTarget, msg::kQwen2Ready);
    into.qwen2_model = std::make_shared<const cosyvoice::Qwen2Model>(std::move(*model));
    return {};
}

// The flow model, its geometry read from the file's shapes; one that cannot
// be read or built keeps the one loaded before.
void load_flow(const fs::path& path, const cosyvoice::FlowModelGeometry& geometry, CosyVoiceModels& into) {
    if (!fs::exists(path)) {
        VX_WARN(kTarget, msg::kFlowNotFound, path.string());
        return;
    }
    VX_INFO(kTarget, msg::kLoadingFlow, path.string());
    // The lambda brings three failures, opening, geometry and building, to one result, so a single
    // warning below covers them all and the target is touched only after success.
    auto model = [&]() -> cosyvoice::Result<cosyvoice::FlowModel> {
        auto file = tensor::WeightFile::open(path);
        if (!file) return std::unexpected(fmt::format(msg::kFlowLoad, file.error()));
        auto read = cosyvoice::flow_geometry(**file, geometry);
        if (!read) return std::unexpected(fmt::format(msg::kFlowLoad, read.error()));
        return cosyvoice::load_flow_model(path, *read);
    }();
    if (!model) {
        VX_WARN(kTarget, msg::kFlowFailed, model.error());
        return;
    }
    VX_INFO(kTarget, msg::kFlowReady);
    into.flow_model = std::make_shared<const cosyvoice::FlowModel>(std::move(*model));
    into.loaded_voice.reset();  // the new model holds no trained voice's weights
}

// Nothing here fails the run. A session that is missing or does not load leaves its slot as it
// was, which after an earlier successful initialize means the older session stays in use, and the
// loop goes on to the next file.
void load_sessions(const fs::path& dir, int threads, CosyVoiceModels& into) {
    for (const OnnxFile& f : kOnnxFiles) {
        const bool gpu = f.group == cosyvoice::OnnxGroup::Gpu;
        fs::path path = dir / f.file;
        if (!fs::exists(path)) {
            VX_WARN(kTarget, msg::kOnnxNotFound, f.label);
            continue;
        }
        if (gpu)
            VX_INFO(kTarget, msg::kLoadingOnnxGpu, path.string());
        else
            VX_INFO(kTarget, msg::kLoadingOnnxCpu, path.string());
        auto session = cosyvoice::load_onnx(path, f.group, threads);
        if (!session) {
            VX_WARN(kTarget, msg::kOnnxFailed, f.label, session.error().display());
            continue;
        }
        if (gpu)
            VX_INFO(kTarget, msg::kOnnxLoadedGpu, f.label);
        else
            VX_INFO(kTarget, msg::kOnnxLoadedCpu, f.label);
        into.*f.slot = std::move(*session);
    }
}

// A call that failed after a stop was asked for reports "cancelled", whichever
// stage noticed the stop first.
TtsPlugin::Result<TtsAudio> stopped_as_cancelled(TtsPlugin::Result<TtsAudio> r, const std::stop_token& stop) {
    // Only failures are rewritten: audio that was finished before the stop took effect is still
    // returned. The token is read after the call has ended, so a stop that arrives during any
    // stage counts.
    if (!r && stop.stop_requested()) return std::unexpected(KernelError::inference_failed(std::string(msg::kCancelled)));
    return r;
}

// When a weight file initialise cannot go without is missing, the failure
// names every missing file of the folder's set in the order they are read;
// the ONNX files and the tokenizer alone are left to their own steps. Files
// left in the engine's older folder beside it are named, not read.
std::expected<void, KernelError> check_files(const fs::path& dir) {
    constexpr std::string_view kWeights[] = {"llm.safetensors", "llm_extra.safetensors", "flow.proj.safetensors"};
    std::vector<std::string> missing;
    for (std::string_view f : kWeights)
        if (!fs::exists(dir / f)) missing.emplace_back(f);
    // Missing ONNX files or a missing tokenizer do not fail here on their own. They are collected
    // only once a weight file is absent: without llm_extra.safetensors and campplus.onnx the
    // message names both, in that order, but without campplus.onnx alone this returns success.
    if (missing.empty()) return {};
    for (const OnnxFile& f : kOnnxFiles)
        if (!fs::exists(dir / f.file)) missing.emplace_back(f.file);
    if (!fs::exists(dir / "tokenizer" / "tokenizer.json")) missing.emplace_back("tokenizer/tokenizer.json");
    std::string text = fmt::format(msg::kFilesMissing, dir.string(), fmt::join(missing, ", "));
    // The hint is added only when the configured folder carries the default name and its older
    // sibling really holds llm.safetensors, so a custom model folder never gets advice about a
    // directory it has nothing to do with.
    const fs::path older = dir.parent_path() / CosyVoicePlugin::kOlderModelFolder;
    if (dir.filename() == fs::path(CosyVoicePlugin::kModelFolder) && fs::exists(older / kWeights[0]))
        text += fmt::format(msg::kOlderFolder, older.string(), dir.string());
    return std::unexpected(KernelError::inference_failed(std::move(text)));
}

std::expected<void, KernelError> load_tokenizer(const fs::path& dir, CosyVoiceModels& into) {
    std::error_code ec;
    // Creating a folder that already exists is no error, so this only fails when the path cannot
    // be made. A fresh folder then leads to the missing tokenizer error below, which unlike a
    // missing ONNX file ends the initialisation.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(KernelError::internal(fmt::format(msg::kMkdir, ec.message())));
    fs::path file = dir / "tokenizer.json";
    if (!fs::exists(file)) return std::unexpected(KernelError::inference_failed(std::string(msg::kTokenizerMissing)));
    auto tok = tokenizer::Tokenizer::from_file(file);
    if (!tok) return std::unexpected(KernelError::inference_failed(fmt::format(msg::kLoadTokenizer, tok.error())));
    into.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(*tok));
    VX_INFO(kTarget, msg::kTokenizerLoaded);
    return {};
}
}  // namespace

// Holds the call lock and registers the call's stop source with the engine
// until the call ends; a stop of the caller's token is passed on to it.
class CosyVoicePlugin::Call {
public:
    // The member order matters: source_ is declared before forward_, because the callback copies
    // it and runs at once, inside this constructor, if the outer token has already been stopped.
    // The call then starts with its own token stopped as well.
    Call(CosyVoicePlugin& engine, Permit permit, const std::stop_token& outer)
        : engine_(engine), permit_(std::move(permit)), source_(std::make_shared<std::stop_source>()),
          forward_(outer, Forward{source_}) {
        std::lock_guard lock(engine_.mutex_);
        engine_.running_ = source_;
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // The source is taken off the engine in the body, before the members are destroyed, so the
    // permit is still held at that point. Were the permit released first, the next call could
    // register its own source while this one was still clearing up.
    ~Call() {
        std::lock_guard lock(engine_.mutex_);
        if (engine_.running_ == source_) engine_.running_.reset();
    }
    std::stop_token token() const { return source_->get_token(); }

private:
    // Shares ownership of the stop source, so the callback has a valid target for as long as it is
    // registered.
    struct Forward {
        std::shared_ptr<std::stop_source> to;
        void operator()() const { to->request_stop(); }
    };
    CosyVoicePlugin& engine_;
    // Declared before source_ and forward_ and therefore released after both: the callback is gone
    // before another call can take the lock.
    Permit permit_;
    std::shared_ptr<std::stop_source> source_;
    std::stop_callback<Forward> forward_;
};

CosyVoicePlugin::Params CosyVoicePlugin::default_params() {
    Params p{models::models_dir() / kModelFolder, vx::paths::data_home_dir() / "output"};
    p.debug_dir = vx::paths::data_home_dir() / "cache" / "cosyvoice";
    return p;
}

CosyVoicePlugin::CosyVoicePlugin(Params params)
    : params_(std::move(params)),
      voices_{{"zero_shot_female", "女声克隆", "Female", "zh-CN"},
              {"zero_shot_male", "男声克隆", "Male", "zh-CN"},
              {"zero_shot_en_female", "English Female", "Female", "en-US"},
              {"zero_shot_en_male", "English Male", "Male", "en-US"}} {}

// Waits without a deadline, so the wait ends with the permit or with a stop, and a missing permit
// is reported as cancelled. The caller must keep the returned object alive for the whole call,
// since its destructor is what releases the lock.
std::expected<std::unique_ptr<CosyVoicePlugin::Call>, KernelError> CosyVoicePlugin::begin_call(std::stop_token stop) {
    auto permit = call_lock_.acquire(no_deadline, stop);
    if (!permit) return std::unexpected(KernelError::inference_failed(std::string(msg::kCancelled)));
    return std::make_unique<Call>(*this, std::move(*permit), stop);
}

std::expected<void, KernelError> CosyVoicePlugin::initialize() {
    // An empty token cannot be stopped, so initialisation waits for a running synthesis to end
    // rather than giving up. Holding the call lock also keeps two initialisations from overwriting
    // each other's result.
    auto call = begin_call({});
    if (!call) return std::unexpected(call.error());
    VX_INFO(kTarget, msg::kInitializing);
    const fs::path& dir = params_.models_dir;
    if (auto ok = check_files(dir); !ok) return ok;
    // Starts from a copy of the live set rather than an empty one, because the optional steps
    // leave their slot alone when they fail: a second initialize whose flow model cannot be built
    // keeps the flow model of the first. Every early return below drops the copy and leaves
    // models_ as it was.
    CosyVoiceModels staging = models();

    VX_INFO(kTarget, msg::kLoadingTextEmbed);
    if (auto ok = load_cells(dir, staging, {{"llm.safetensors", "model.embed_tokens.weight", &CosyVoiceModels::text_embed}});
        !ok)
        return ok;
    VX_INFO(kTarget, msg::kTextEmbedLoaded, length(staging.text_embed));

    VX_INFO(kTarget, msg::kLoadingExtra);
    if (auto ok = load_cells(dir, staging,
                             {{"llm_extra.safetensors", "speech_embedding.weight", &CosyVoiceModels::speech_embed},
                              {"llm_extra.safetensors", "llm_decoder.weight", &CosyVoiceModels::llm_decoder_w},
                              {"llm_extra.safetensors", "llm_decoder.bias", &CosyVoiceModels::llm_decoder_b},
                              {"llm_extra.safetensors", "llm_embedding.weight", &CosyVoiceModels::llm_embed}});
        !ok)
        return ok;
    VX_INFO(kTarget, msg::kExtraLoaded, length(staging.speech_embed), length(staging.llm_decoder_w),
            length(staging.llm_decoder_b), length(staging.llm_embed));

    VX_INFO(kTarget, msg::kLoadingFlowProj);
    if (auto ok = load_cells(dir, staging,
                             {{"flow.proj.safetensors", "spk_affine.weight", &CosyVoiceModels::spk_affine_w},
                              {"flow.proj.safetensors", "spk_affine.bias", &CosyVoiceModels::spk_affine_b}});
        !ok)
        return ok;
    VX_INFO(kTarget, msg::kFlowProjLoaded, length(staging.spk_affine_w), length(staging.spk_affine_b));
    VX_INFO(kTarget, msg::kWeightsLoaded);

    // The required steps return their error, while load_flow and load_sessions return nothing and
    // only log. The tokenizer comes last of the model parts and is required, so its failure
    // discards all the loading done before it.
    if (auto ok = load_language_model(dir / "llm.safetensors", params_.qwen2, staging); !ok) return ok;
    load_flow(dir / "flow.safetensors", params_.flow, staging);
    load_sessions(dir, params_.threads, staging);
    if (auto ok = load_tokenizer(dir / "tokenizer", staging); !ok) return ok;
    // A fresh data home has no output folder yet: the first synthesis must
    // not fail for it (the image engine does the same).
    if (!params_.output_dir.empty()) {
        std::error_code ec;
        fs::create_directories(params_.output_dir, ec);
        if (ec) return std::unexpected(KernelError::io_error(ec));
    }
    // The debug record is best effort: a folder that cannot be made only drops it.
    if (!params_.debug_dir.empty()) {
        std::error_code ec;
        fs::create_directories(params_.debug_dir, ec);
    }

    {
        // The only place where the new set becomes visible. The mutex is held just for the move
        // and not during loading, so models() is not blocked while the files are read.
        std::lock_guard lock(mutex_);
        models_ = std::move(staging);
    }
    VX_INFO(kTarget, msg::kAllLoaded);
    VX_INFO(kTarget, msg::kInitComplete);
    return {};
}

std::expected<void, KernelError> CosyVoicePlugin::shutdown() {
    VX_INFO(kTarget, msg::kShuttingDown);
    {
        // Only the call that holds the lock is registered here, so at most one is stopped.
        // Callbacks registered on its token run on this thread inside request_stop, with mutex_
        // held, and must therefore not take mutex_ themselves.
        std::lock_guard lock(mutex_);
        if (running_) running_->request_stop();
    }
    // Runs under the kernel's write lock: the wait is bounded. A call that
    // outlives it keeps its own references, released when it ends.
    auto permit = call_lock_.acquire(std::chrono::steady_clock::now() + params_.shutdown_wait);
    // A timeout is logged and the shutdown goes on without the permit. The references below are
    // then dropped while the call still runs, which is why a call has to work on its own copy of
    // the set.
    if (!permit) VX_WARN(kTarget, msg::kShutdownBusy);
    std::lock_guard lock(mutex_);
    models_.qwen2_model.reset();
    for (const OnnxFile& f : kOnnxFiles) (models_.*f.slot).reset();
    models_.tokenizer.reset();
    return {};
}

TtsPlugin::Result<TtsAudio> CosyVoicePlugin::synthesize(TTSRequest request, std::stop_token stop) {
    auto call = begin_call(std::move(stop));
    if (!call) return std::unexpected(call.error());
    // The call object outlives both the synthesis and the check of its token, so a stop from the
    // caller and one from shutdown look the same here: both arrive through the call's own source.
    return stopped_as_cancelled(speak(request, (*call)->token()), (*call)->token());
}

TtsPlugin::Result<TtsAudio> CosyVoicePlugin::synthesize_stream(TTSRequest request, TtsChunkSink sink,
                                                               std::stop_token stop) {
    auto call = begin_call(std::move(stop));
    if (!call) return std::unexpected(call.error());
    return stopped_as_cancelled(stream(request, sink, (*call)->token()), (*call)->token());
}

// Returns a copy taken under the mutex, so the caller sees one consistent set even if initialize
// or shutdown changes models_ right after. Work on the copy, and do not read models_ repeatedly
// during a call.
CosyVoiceModels CosyVoicePlugin::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

std::shared_ptr<CosyVoicePlugin> cosyvoice_plugin_new(CosyVoicePlugin::Params params) {
    return std::make_shared<CosyVoicePlugin>(std::move(params));
}

}  // namespace vx::plugins
