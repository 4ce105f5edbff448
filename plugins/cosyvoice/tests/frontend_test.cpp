// The reference features (speech tokens, prompt mel, speaker embedding) on
// tiny feature models with the real input and output names, against numpy's
// features of the same recordings (make_engine_fixtures.py).
#include "vx/plugins/cosyvoice/audio.h"

#include <gtest/gtest.h>

#include "vx/testing/log_capture.h"
#include "vx/plugins/cosyvoice/onnx.h"
#include "vx/tensor/testing/fixtures.h"

namespace fs = std::filesystem;
using namespace vx::plugins::cosyvoice;
using vx::plugins::CosyVoiceModels;

namespace {

const fs::path kFront = fs::path(VX_ENGINE_FIXTURES) / "frontend";

// Fills the five sessions that the reference features need and leaves the flow, HiFTNet and Qwen2
// slots empty. A model that does not load makes value() throw, which ends the test at once.
CosyVoiceModels front_models() {
    auto load = [](const char* file) { return load_onnx(kFront / file, OnnxGroup::Cpu).value(); };
    CosyVoiceModels m;
    m.mel_fbank_session = load("mel_fbank.onnx");
    m.campplus_session = load("campplus.onnx");
    m.whisper_logmel_session = load("whisper_logmel.onnx");
    m.speech_tokenizer_session = load("speech_tokenizer_v2.onnx");
    m.feat_mel_24k_session = load("feat_mel_24k.onnx");
    return m;
}

std::vector<float> npy(const std::string& name) {
    return vx::tensor::testing::read_npy(kFront / (name + ".npy")).value().values;
}

// An ASSERT leaves only the function it stands in, so after a mismatch the calling test still goes
// on.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << i;
}

TEST(FrontEnd, SpeakerEmbeddingUsesTheFirstThreeSecondsPaddedWithZeros) {
    const auto models = front_models();
    // The two lengths lie on either side of three seconds: 2 s has to be filled up with zeros, 10
    // s has to be cut.
    for (std::string length : {"2s", "10s"}) {
        SCOPED_TRACE(length);
        auto e = extract_speaker_embedding(models, kFront / ("speech" + length + ".wav"));
        ASSERT_TRUE(e) << e.error().display();
        expect_near(*e, npy("embedding" + length), 1e-4f);
    }
}

TEST(FrontEnd, SpeechTokensCoverAtMostThirtySeconds) {
    vx::testing::LogCapture log;
    const auto models = front_models();
    auto ids = extract_speech_tokens(models, kFront / "speech10s.wav");
    ASSERT_TRUE(ids) << ids.error().display();
    auto want = npy("tokens10s");
    // The reference ids are stored as floats and converted back; whole numbers of this size are
    // exact in a float.
    EXPECT_EQ(*ids, std::vector<uint32_t>(want.begin(), want.end()));
    // One frame covers 160 samples and one token four frames: 160000 samples give 1000 frames and
    // 250 tokens.
    EXPECT_TRUE(log.contains("[cosyvoice] Whisper logmel: 1000 frames (160000 samples, 10.0s)"));
    EXPECT_TRUE(log.contains("[cosyvoice] Prompt speech tokens: 250 tokens, range=["));

    // 480000 samples are used whole, one more loses its last; a 24 kHz file
    // of 40 s is resampled and cut the same way.
    for (std::string file : {"samples480000.wav", "samples480001.wav", "speech40s_24k.wav"}) {
        SCOPED_TRACE(file);
        ids = extract_speech_tokens(models, kFront / file);
        ASSERT_TRUE(ids) << ids.error().display();
        // The 30 s limit is 480000 samples at 16 kHz, so 3000 frames and 750 tokens. The 40 s file
        // would be 640000 samples after resampling.
        EXPECT_EQ(ids->size(), 750u);
    }
    EXPECT_EQ(log.count("[cosyvoice] Whisper logmel: 3000 frames (480000 samples, 30.0s)"), 3u);
}

TEST(FrontEnd, PromptMelKeepsTheFramesOfTheWholeRecording) {
    vx::testing::LogCapture log;
    const auto models = front_models();
    // Only 31 s are decoded; the frames kept equal those of all 40 s.
    auto mel = extract_prompt_mel(models, kFront / "speech40s_24k.wav");
    ASSERT_TRUE(mel) << mel.error().display();
    // 31 s at 24 kHz are 744000 samples, and at 480 samples a frame that makes 1550 frames of 80
    // values; the full 40 s would make 2000.
    ASSERT_EQ(mel->size(), 1550u * 80);
    auto whole = npy("mel40s");
    ASSERT_EQ(whole.size(), 2000u * 80);
    // The reference was computed from the uncut recording, so this also shows that the last frames
    // before the cut are not disturbed by it.
    expect_near(*mel, std::vector<float>(whole.begin(), whole.begin() + 1550 * 80), 1e-4f);
    EXPECT_TRUE(log.contains("[cosyvoice] Prompt speech feat: 1550 frames (744000 samples at 24000Hz)"));

    // A 16 kHz recording is resampled to 24 kHz.
    mel = extract_prompt_mel(models, kFront / "speech2s.wav");
    ASSERT_TRUE(mel);
    // 2 s become 48000 samples at 24 kHz, which is 100 frames.
    EXPECT_EQ(mel->size(), 100u * 80);
}

TEST(FrontEnd, FailuresNameTheStage) {
    const auto full = front_models();
    // A model that loads but cannot run on the inputs given to it, used to reach the errors of a
    // stage that is present and fails.
    const auto wrong = load_onnx(fs::path(VX_ENGINE_FIXTURES) / "full" / "campplus.onnx", OnnxGroup::Cpu).value();
    const fs::path wav = kFront / "speech2s.wav";
    const fs::path missing = kFront / "missing.wav";
    // Copies the full set and changes the one slot named by the member pointer: emptied by
    // default, or replaced by another session.
    auto without = [&](CosyVoiceModels::Session CosyVoiceModels::* slot, CosyVoiceModels::Session with = nullptr) {
        CosyVoiceModels m = full;
        m.*slot = std::move(with);
        return m;
    };
    // Generic because the three extractors return different value types.
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error().display(); };
    using M = CosyVoiceModels;
    // Two faults at once reveal the order of the stages: the error must come from the filter
    // bank's run, not from the empty CAM++ slot.
    M no_campplus_wrong_fbank = without(&M::campplus_session);
    no_campplus_wrong_fbank.mel_fbank_session = wrong;
    const std::string prefix = "Model inference failed: ";
    struct Case {
        std::string got, want;
    };
    // Where the library's own message follows, the text is cut after the stage name, such as the 7
    // characters of "fbank: ", so its wording does not matter.
    const Case cases[] = {
        {text(extract_speaker_embedding(without(&M::mel_fbank_session), wav)), "mel fbank not loaded"},
        {text(extract_speaker_embedding(without(&M::campplus_session), wav)), "campplus not loaded"},
        // The filter bank runs before CAM++ is looked at.
        {text(extract_speaker_embedding(no_campplus_wrong_fbank, wav)).substr(0, prefix.size() + 7), "fbank: "},
        {text(extract_speech_tokens(without(&M::whisper_logmel_session), wav)), "whisper logmel not loaded"},
        {text(extract_speech_tokens(without(&M::speech_tokenizer_session), wav)), "speech tokenizer not loaded"},
        {text(extract_speech_tokens(without(&M::speech_tokenizer_session, full.feat_mel_24k_session), wav))
             .substr(0, prefix.size() + 18),
         "speech tokenizer: "},
        {text(extract_prompt_mel(without(&M::feat_mel_24k_session), wav)), "feat mel 24k not loaded"},
        {text(extract_prompt_mel(without(&M::feat_mel_24k_session, wrong), wav)).substr(0, prefix.size() + 14),
         "feat_mel_24k: "},
        // A missing file fails before any model is looked at.
        {text(extract_speaker_embedding(CosyVoiceModels{}, missing)).substr(0, prefix.size() + 9), "open wav "},
        {text(extract_speech_tokens(CosyVoiceModels{}, missing)).substr(0, prefix.size() + 9), "open wav "},
        {text(extract_prompt_mel(CosyVoiceModels{}, missing)).substr(0, prefix.size() + 9), "open wav "},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, prefix + c.want);
}

}  // namespace
