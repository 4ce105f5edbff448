// The built-in model entries that our own engines load name the files those
// engines read: the speech engine at its own folder loads and speaks on
// exactly the CosyVoice3 entry's files placed where the entry calls them
// ready; the image entries' targets are the image
// engine's own paths, and the entries call its tiny model folders ready.
#include <gtest/gtest.h>

#include "vx/image_pulid/face.h"
#include "vx/image_pulid/pulid.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/plugins/cosyvoice.h"
#include "vx/plugins/cosyvoice/testing/engine_folder.h"
#include "vx/plugins/image/paths.h"
#include "vx/tensor/generator.h"
#include "vx/testing/test_home.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace img = vx::plugins::image;
using vx::records::ModelCatalog;
using vx::records::ModelEntry;
using vx::records::ModelReadiness;

namespace cvt = vx::plugins::cosyvoice::testing;
const fs::path& kSpeech = cvt::kEngineFixtures;
const fs::path kImage = fs::path(VX_TINY_MODELS) / "models";
const fs::path kIdentity = fs::path(VX_PULID_GEN_FIXTURES) / "models";

const ModelEntry& builtin(std::string_view id) {
    static const ModelCatalog catalog = *vx::models::parse_model_catalog(vx::models::builtin_manifest_text());
    const ModelEntry* e = vx::models::find_model(catalog.models, id);
    if (!e) throw std::runtime_error("no built-in entry " + std::string(id));
    return *e;
}

std::vector<std::string> targets(const ModelEntry& e) {
    std::vector<std::string> out;
    for (const auto& f : e.files) out.push_back(f.target);
    return out;
}

TEST(EngineFiles, SpeechEntryIsWhatTheEngineLoads) {
    vx::testing::TestHome home;
    const ModelEntry& entry = builtin("cosyvoice3");
    const fs::path run_root = home.root() / "run_models";
    cvt::lay_engine_folder(run_root / "cosyvoice3", cvt::FolderFlow::wide_heads);
    EXPECT_EQ(vx::models::model_entry_readiness(run_root, entry), ModelReadiness::ready);

    // Only the entry's files, placed in the data home's models folder where
    // readiness calls them ready: the engine at its own folders fills every
    // slot and speaks.
    const fs::path only = vx::models::models_dir();
    for (const auto& target : targets(entry)) {
        fs::create_directories((only / target).parent_path());
        fs::copy_file(run_root / target, only / target);
    }
    EXPECT_EQ(vx::models::model_entry_readiness(only, entry), ModelReadiness::ready);
    vx::tensor::Generator generator(7);
    vx::plugins::CosyVoicePlugin::Params params = vx::plugins::CosyVoicePlugin::default_params();
    params.threads = 1;
    params.noise = [&generator](size_t n) { return generator.normal(n); };
    auto engine = vx::plugins::cosyvoice_plugin_new(params);
    auto ok = engine->initialize();
    ASSERT_TRUE(ok) << ok.error().display();
    const auto m = engine->models();
    EXPECT_TRUE(m.qwen2_model && m.flow_model && m.tokenizer);
    for (const auto* s : {&m.flow_encoder_session, &m.flow_decoder_session, &m.hift_session, &m.campplus_session,
                          &m.mel_fbank_session, &m.whisper_logmel_session, &m.speech_tokenizer_session,
                          &m.feat_mel_24k_session})
        EXPECT_TRUE(*s);
    auto audio = engine->synthesize({"abcd", "", 1.0f, (kSpeech / "frontend" / "speech2s.wav").string(), "ab"});
    ASSERT_TRUE(audio) << audio.error().display();
    EXPECT_GT(audio->duration_ms, 0u);

    // Files left in the engine's older folder are not read; the failure says where they are.
    fs::rename(only / "cosyvoice3", only / "cosyvoice");
    auto older = vx::plugins::cosyvoice_plugin_new(params)->initialize();
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().display(),
              "Model inference failed: model files missing in " + (only / "cosyvoice3").string() +
                  ": llm.safetensors, llm_extra.safetensors, flow.proj.safetensors, flow.encoder.fp32.onnx, "
                  "flow.decoder.estimator.fp32.onnx, hift_noistft.onnx, campplus.onnx, mel_fbank.onnx, "
                  "whisper_logmel.onnx, speech_tokenizer_v2.onnx, feat_mel_24k.onnx, tokenizer/tokenizer.json "
                  "(the older folder " + (only / "cosyvoice").string() + " holds model files: move them into " +
                  (only / "cosyvoice3").string() + ")");
}

TEST(EngineFiles, ImageEntriesAreTheEnginePaths) {
    auto rel = [](const fs::path& p) { return p.lexically_relative("M").generic_string(); };
    const fs::path M = "M";
    const fs::path pulid = img::pulid::pulid_folder(M);
    const struct {
        const char* id;
        std::vector<std::string> files;
        fs::path folder;  // a tiny folder the engine runs on
    } rows[] = {
        {"flux-dev-gguf", {rel(M / "flux" / img::kFluxCandidates[0])}, {}},
        {"flux-text-encoders", {rel(img::t5_path(M)), rel(img::clip_path(M))}, kImage},
        {"flux-tokenizers", {rel(img::clip_tokenizer_path(M)), rel(img::t5_tokenizer_path(M))}, kImage},
        {"flux-vae", {rel(img::vae_path(M))}, kImage},
        {"flux-redux", {rel(img::siglip_path(M)), rel(img::redux_path(M))}, kImage},
        {"pulid-flux",
         {rel(pulid / img::pulid::kEvaFile), rel(pulid / img::pulid::kPulidFile),
          rel(pulid / img::pulid::kFaceFolder / img::pulid::kScrfdFile),
          rel(pulid / img::pulid::kFaceFolder / img::pulid::kGlintFile)},
         kIdentity},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const ModelEntry& entry = builtin(row.id);
        EXPECT_EQ(targets(entry), row.files);
        if (!row.folder.empty()) {
            EXPECT_EQ(vx::models::model_entry_readiness(row.folder, entry), ModelReadiness::ready);
        }
    }
}

}  // namespace
