// The speech plugin's lifecycle on tiny model folders written at build time
// by make_engine_fixtures.py: a fresh engine, a full initialise and its log
// order, each weight or tokenizer failure (missing files named all at once),
// missing and broken ONNX files,
// the staged reload, and shutdown.
#include "vx/plugins/cosyvoice.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vx/testing/log_capture.h"
#include "engine_fixtures.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/plugins/cosyvoice/weights.h"
#include "vx/testing/test_home.h"

namespace fs = std::filesystem;
using vx::plugins::CosyVoiceModels;
using vx::plugins::CosyVoicePlugin;

namespace {


// Gives each test its own home, log capture and model folder path. A test lays a fixture into the
// folder, creates an engine on it and runs initialise; the folder may be altered between runs
// because it is a copy.
class Engine : public ::testing::Test {
protected:
    vx::testing::TestHome home;
    vx::testing::LogCapture log;
    // Built from home, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path dir = home.root() / "cosyvoice";

    // A copy of a fixture folder as the engine's model folder.
    void lay(const std::string& fixture) {
        // Copying over an old folder would leave its extra files behind, and a test that lays
        // twice would see a mix of both.
        fs::remove_all(dir);
        fs::copy(kFixtures / fixture, dir, fs::copy_options::recursive);
    }
    std::shared_ptr<CosyVoicePlugin> engine() {
        return vx::plugins::cosyvoice_plugin_new({dir, home.data_home() / "output", std::chrono::milliseconds(200)});
    }
    // Folds the result into one string, so a test compares with "ok" and a failure prints the
    // engine's own text.
    std::string init_error(CosyVoicePlugin& e) {
        auto r = e.initialize();
        return r ? std::string("ok") : r.error().display();
    }
};

// Copies the cell's view into a vector so it can be compared by value. The cell must be filled,
// since it is dereferenced unchecked.
std::vector<float> values(const CosyVoiceModels::Cell& cell) { return {cell->values.begin(), cell->values.end()}; }

// Counts the filled slots among the eight ONNX sessions, so 8 means all are loaded and 7 that one
// is empty.
int loaded_sessions(const CosyVoiceModels& m) {
    int n = 0;
    for (const auto& s : {m.flow_encoder_session, m.flow_decoder_session, m.hift_session, m.campplus_session,
                          m.mel_fbank_session, m.whisper_logmel_session, m.speech_tokenizer_session,
                          m.feat_mel_24k_session})
        n += s != nullptr;
    return n;
}

// No model folder is laid here: listing voices works without models, synthesis reports the
// tokenizer as the first thing missing, and shutdown succeeds on an engine that was never
// initialised.
TEST_F(Engine, FreshEngineListsVoicesRefusesSynthesisAndShutsDown) {
    auto e = engine();
    auto voices = e->list_voices();
    ASSERT_EQ(voices.size(), 4u);
    EXPECT_EQ(voices[0].id, "zero_shot_female");
    EXPECT_EQ(voices[0].name, "女声克隆");
    EXPECT_EQ(voices[3].id, "zero_shot_en_male");
    EXPECT_EQ(voices[3].language, "en-US");
    auto r = e->synthesize({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Model inference failed: tokenizer not loaded");
    EXPECT_TRUE(e->shutdown());
    EXPECT_TRUE(log.contains("[cosyvoice] Shutting down, releasing models..."));
    EXPECT_EQ(e->version(), "0.1.0");
    EXPECT_EQ(e->voice_library_dir(), home.data_home() / "output" / "voice_library");
}

// The run goes through weights, Qwen2, the ONNX models and then the tokenizer. A Qwen2 load that
// fails and an absent flow.safetensors are logged but do not stop it.
TEST_F(Engine, FullInitialiseLoadsEverythingInOrder) {
    lay("full");
    auto e = engine();
    ASSERT_EQ(init_error(*e), "ok");
    const std::vector<std::string> order = {
        "[cosyvoice] Initializing CosyVoice2 pipeline...",
        "[cosyvoice] Loading text_embed...",
        "[cosyvoice] text_embed loaded: 12 elements",
        "[cosyvoice] Loading llm_extra weights...",
        "[cosyvoice] Extra weights: speech_embed=10, llm_decoder_w=6, llm_decoder_b=3, llm_embed=4",
        "[cosyvoice] Loading flow projection...",
        "[cosyvoice] spk_affine: w=6, b=2",
        "[cosyvoice] Weights loaded",
        "[cosyvoice] Loading Qwen2 model from",
        "[cosyvoice] Failed to load Qwen2 model: ",  // the tiny llm.safetensors holds only the embedding
        "[cosyvoice] flow.safetensors not found at",
        "[cosyvoice] Loading ONNX (GPU): " + (dir / "flow.encoder.fp32.onnx").string(),
        "[cosyvoice] Flow Encoder loaded (GPU)",
        "[cosyvoice] Flow Decoder loaded (GPU)",
        "[cosyvoice] HiFTNet loaded (GPU)",
        "[cosyvoice] Loading ONNX (CPU): " + (dir / "campplus.onnx").string(),
        "[cosyvoice] CAM++ loaded (CPU)",
        "[cosyvoice] Mel FBank loaded (CPU)",
        "[cosyvoice] Whisper LogMel loaded (CPU)",
        "[cosyvoice] Speech Tokenizer loaded (CPU)",
        "[cosyvoice] Feat Mel 24k loaded (CPU)",
        "[cosyvoice] Tokenizer loaded",
        "[cosyvoice] All models loaded",
        "[cosyvoice] Initialization complete",
    };
    int last = -1;
    for (const auto& line : order) {
        int at = log.find(line);
        // Strictly greater, so two entries cannot be satisfied by the same log line, and a line
        // that is out of order fails here under its own text.
        EXPECT_GT(at, last) << line;
        last = at;
    }
    auto m = e->models();
    EXPECT_EQ(values(m.text_embed), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(values(m.spk_affine_b), (std::vector<float>{0, 1}));
    EXPECT_EQ(loaded_sessions(m), 8);
    EXPECT_TRUE(m.tokenizer);
    EXPECT_FALSE(m.qwen2_model);

    // Shutdown empties the slots and keeps the weight cells.
    ASSERT_TRUE(e->shutdown());
    // The earlier m is a copy and still holds its sessions, so the state after shutdown has to be
    // fetched again.
    m = e->models();
    EXPECT_EQ(loaded_sessions(m), 0);
    EXPECT_FALSE(m.tokenizer);
    EXPECT_TRUE(m.text_embed && m.spk_affine_w);
    // An engine that was shut down can be initialised again and fills all eight sessions anew.
    ASSERT_EQ(init_error(*e), "ok");
    EXPECT_EQ(loaded_sessions(e->models()), 8);
}

TEST_F(Engine, WeightAndTokenizerFailuresStopTheRun) {
    struct Case {
        std::string fixture;  // empty: an empty model folder
        std::vector<std::string> drop;  // removed from it
        std::string expected;  // the start of the display text
        std::string also;      // a further part of it
    };
    // Builds the expected text from the plugin's own message format, so the test fixes which files
    // are named and in what order, not the wording around them.
    auto missing = [&](const char* files) {
        return "Model inference failed: " + fmt::format(vx::plugins::cosyvoice::msg::kFilesMissing, dir.string(), files);
    };
    // Covers three kinds of stop: files absent from the folder, weights of the wrong type or name,
    // and a missing tokenizer. With the tokenizer alone gone the error is the download hint, not
    // the list of files. The unknown key error lists the names that are there, ending after ten.
    const Case cases[] = {
        {"", {},
         missing("llm.safetensors, llm_extra.safetensors, flow.proj.safetensors, flow.encoder.fp32.onnx, "
                 "flow.decoder.estimator.fp32.onnx, hift_noistft.onnx, campplus.onnx, mel_fbank.onnx, "
                 "whisper_logmel.onnx, speech_tokenizer_v2.onnx, feat_mel_24k.onnx, tokenizer/tokenizer.json"),
         ""},
        {"full", {"llm.safetensors", "flow.decoder.estimator.fp32.onnx"},
         missing("llm.safetensors, flow.decoder.estimator.fp32.onnx"), ""},
        {"f16_bias", {}, "Model inference failed: Expected F32 dtype for llm_decoder.bias, got F16", ""},
        {"many_names", {}, "Model inference failed: key 'model.embed_tokens.weight' not found in ",
         "(available: [\"t00\", \"t01\", \"t02\", \"t03\", \"t04\", \"t05\", \"t06\", \"t07\", \"t08\", \"t09\"])"},
        {"full", {"tokenizer"},
         "Model inference failed: Qwen2.5 tokenizer not found. Please download from:\n"
         "https://huggingface.co/Qwen/Qwen2.5-0.5B/resolve/main/tokenizer.json\n"
         "and save to models/cosyvoice3/tokenizer/tokenizer.json",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The case without a fixture does not go through lay(), so the previous case's folder is
        // cleared here.
        fs::remove_all(dir);
        if (c.fixture.empty())
            fs::create_directories(dir);
        else
            lay(c.fixture);
        // remove_all takes single files as well as the tokenizer folder.
        for (const auto& f : c.drop) fs::remove_all(dir / f);
        auto e = engine();
        // The log is shared by all cases of this test, so lines are counted from here.
        size_t before = log.lines().size();
        std::string error = init_error(*e);
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
        EXPECT_NE(error.find(c.also), std::string::npos) << error;
        if (c.fixture.empty()) {
            // The check for missing files comes before any weight is loaded, so not even the first
            // "Loading" line appears.
            EXPECT_EQ(log.lines().size(), before + 1);  // the first line only
        }
        if (c.drop == std::vector<std::string>{"tokenizer"}) {
            // The failed run itself creates the folder that the message asks the user to save
            // into.
            EXPECT_TRUE(fs::is_directory(dir / "tokenizer"));
        }
        // Nothing of a failed run is kept.
        EXPECT_FALSE(e->models().text_embed);
    }
}

// Absent ONNX files alone do not stop a run; in the refused cases above llm.safetensors was
// missing too. A slot that cannot be filled stays empty while the other models load.
TEST_F(Engine, MissingOrBrokenOnnxFilesLeaveTheirSlotsEmpty) {
    lay("full");
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".onnx") fs::remove(entry.path());
    auto e = engine();
    ASSERT_EQ(init_error(*e), "ok");
    EXPECT_EQ(log.count(" ONNX not found"), 8u);
    EXPECT_TRUE(log.contains("[cosyvoice] HiFTNet ONNX not found"));
    EXPECT_TRUE(log.contains("[cosyvoice] Initialization complete"));
    EXPECT_EQ(loaded_sessions(e->models()), 0);

    lay("full");
    std::ofstream(dir / "hift_noistft.onnx", std::ios::trunc) << "not a model";
    // The same engine runs again without a shutdown, and the slots left empty by the first run are
    // filled now.
    ASSERT_EQ(init_error(*e), "ok");
    int failed = log.find("[cosyvoice] Failed to load HiFTNet: Model inference failed: create session " +
                          (dir / "hift_noistft.onnx").string() + ": ");
    EXPECT_GE(failed, 0);
    auto m = e->models();
    EXPECT_FALSE(m.hift_session);
    // Eight less the broken HiFTNet.
    EXPECT_EQ(loaded_sessions(m), 7);
}

// Each run gathers its new models first and puts them in place only if it succeeds. The copies
// returned by models() let the test compare the slots before and after.
TEST_F(Engine, ReloadSwapsWeightsInWholeAndAFailedRunKeepsTheOld) {
    lay("full");
    auto e = engine();
    ASSERT_EQ(init_error(*e), "ok");
    auto first = e->models();

    // Changed projection weights are taken by the next run, together with the rest.
    fs::copy_file(kFixtures / "changed_proj" / "flow.proj.safetensors", dir / "flow.proj.safetensors",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(init_error(*e), "ok");
    // The original fixture has {0, 1} here, so the 10 can only come from the changed file.
    EXPECT_EQ(values(e->models().spk_affine_b), (std::vector<float>{0, 10}));

    // A run that fails on the tokenizer changes nothing.
    auto before = e->models();
    // Cut-off JSON makes the tokenizer fail, which is the last stage: weights and sessions of this
    // run have already been loaded and must be dropped.
    std::ofstream(dir / "tokenizer" / "tokenizer.json", std::ios::trunc) << "{";
    std::string error = init_error(*e);
    EXPECT_EQ(error.rfind("Model inference failed: load tokenizer: ", 0), 0u) << error;
    auto after = e->models();
    // These compare the pointers, not the contents, so a reload of equal data would fail too.
    EXPECT_EQ(after.tokenizer, before.tokenizer);
    EXPECT_EQ(after.spk_affine_w, before.spk_affine_w);
    EXPECT_EQ(after.hift_session, before.hift_session);
    // The successful second run replaced this cell as well, although only the projection file had
    // changed.
    EXPECT_NE(after.text_embed, first.text_embed);
}

TEST(EngineWeights, CellIsAViewIntoTheMappedFile) {
    auto cell = vx::plugins::cosyvoice::load_weight_f32(kFixtures / "full" / "llm_extra.safetensors", "llm_decoder.weight");
    ASSERT_TRUE(cell) << cell.error().display();
    // An empty owned buffer shows that the values were not copied out of the file.
    EXPECT_TRUE((*cell)->owned.empty());
    const auto* base = reinterpret_cast<const float*>((*cell)->file->mapping().data());
    // A safetensors file begins with its header, so the tensor data lies after the start of the
    // mapping.
    EXPECT_GE((*cell)->values.data(), base);
    EXPECT_EQ(std::vector<float>((*cell)->values.begin(), (*cell)->values.end()),
              (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
