// Reference recordings read from WAV files of every sample width the engine
// accepts, against numpy's scaled values (make_engine_fixtures.py), and the
// headers it refuses.
#include "vx/plugins/cosyvoice/audio.h"

#include <gtest/gtest.h>

#include "vx/testing/log_capture.h"
#include "vx/plugins/cosyvoice/util.h"
#include "vx/tensor/testing/fixtures.h"

namespace fs = std::filesystem;
using vx::plugins::cosyvoice::load_wav;

namespace {

const fs::path kWav = fs::path(VX_ENGINE_FIXTURES) / "wav";

std::vector<float> wav_npy(const std::string& name) { return vx::tensor::testing::read_npy(kWav / name).value().values; }

TEST(LoadWav, ScalesEveryWidthAndMixesChannels) {
    vx::testing::LogCapture log;
    for (std::string name : {"int8", "int16", "int24", "int32", "float32"}) {
        SCOPED_TRACE(name);
        auto samples = load_wav(kWav / (name + ".wav"), 16000);
        ASSERT_TRUE(samples) << samples.error().display();
        EXPECT_EQ(*samples, wav_npy(name + ".npy"));
    }
    EXPECT_TRUE(log.contains("[cosyvoice] WAV: 16000Hz, 1ch, 24bit, fmt=Int, 5 frames"));
    EXPECT_TRUE(log.contains("[cosyvoice] WAV: 16000Hz, 1ch, 32bit, fmt=Float, 5 frames"));

    // Stereo at 8 kHz: averaged, then resampled only when the rates differ.
    auto mono = load_wav(kWav / "stereo.wav", 8000);
    ASSERT_TRUE(mono) << mono.error().display();
    EXPECT_EQ(*mono, wav_npy("stereo.npy"));
    EXPECT_TRUE(log.contains("[cosyvoice] WAV loaded: 3 samples (0.00s)"));
    auto up = load_wav(kWav / "stereo.wav", 16000);
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, vx::plugins::cosyvoice::resample_linear(*mono, 8000, 16000));

    // Decoding stops at the asked length.
    auto start = load_wav(kWav / "int16.wav", 16000, 2.0 / 16000);
    ASSERT_TRUE(start);
    auto whole = wav_npy("int16.npy");
    EXPECT_EQ(*start, std::vector<float>(whole.begin(), whole.begin() + 2));
}

TEST(LoadWav, RefusesUnreadableFilesAndEmptyHeaders) {
    for (std::string name : {"missing.wav", "rate0.wav", "channels0.wav"}) {
        auto r = load_wav(kWav / name, 16000);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().display().rfind("Model inference failed: open wav " + (kWav / name).string() + ": ", 0), 0u)
            << r.error().display();
    }
}

}  // namespace
