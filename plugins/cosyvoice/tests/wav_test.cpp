// The WAV writer byte for byte: the header whatever the input, peak
// normalisation and clamping, non-finite samples, file names from the clock,
// and failures that leave no file behind.
#include "vx/plugins/cosyvoice/wav.h"

#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace cv = vx::plugins::cosyvoice;
namespace fs = std::filesystem;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Copies four bytes in the host's own order, so the little-endian WAV fields read correctly on a
// little-endian machine. The copy works at any offset, aligned or not, but `b` must hold four
// bytes from `at`.
std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The header of a mono 24 kHz 16-bit file of `samples` samples, field by field.
void expect_header(const std::string& b, std::size_t samples) {
    // The size check comes first because the reads below index up to byte 43. A failed ASSERT
    // leaves this helper only, and the calling test carries on.
    ASSERT_EQ(b.size(), 44 + 2 * samples);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: three samples make a 50-byte file, 42 here
    // and 6 in the data size at offset 40.
    EXPECT_EQ(u32(b, 4), 36 + 2 * samples);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1u);
    EXPECT_EQ(u16(b, 22), 1u);
    EXPECT_EQ(u32(b, 24), 24000u);
    // Bytes per second: 24000 frames of one 2-byte sample.
    EXPECT_EQ(u32(b, 28), 48000u);
    EXPECT_EQ(u16(b, 32), 2u);
    EXPECT_EQ(u16(b, 34), 16u);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32(b, 40), 2 * samples);
}

// Needs at least the 44 header bytes, since the unsigned subtraction would wrap on a shorter
// string.
std::vector<std::int16_t> samples_of(const std::string& b) {
    std::vector<std::int16_t> s((b.size() - 44) / 2);
    if (!s.empty()) std::memcpy(s.data(), b.data() + 44, 2 * s.size());
    return s;
}


// Each test gets its own home and log capture. `home` must stay declared before `out`, which is
// initialised from it.
class Wav : public ::testing::Test {
protected:
    vx::testing::TestHome home;
    fs::path out = home.data_home() / "output";
    vx::testing::LogCapture log;
    void SetUp() override { fs::create_directories(out); }
};

}  // namespace

TEST_F(Wav, SamplesAreNormalisedToTheSamePeakAndKeepTheirShape) {
    struct Case {
        const char* what;
        std::vector<float> in;
        std::vector<std::int16_t> want;
    };
    // The loudest finite sample, by magnitude, lands on 31128: 0.95 * 32767 is 31128.65 with the
    // fraction dropped. In the case above full scale the peak is 4, so -2 becomes half of that,
    // -15564. Non-finite samples turn into 0 and do not count towards the peak, and silence stays
    // at zero instead of being divided by a zero peak.
    const Case cases[] = {
        {"no samples", {}, {}},
        {"peak 1", {1.0f, -1.0f, 0.5f}, {31128, -31128, 15564}},
        {"peak 0.5", {0.5f, -0.25f}, {31128, -15564}},
        {"quiet", {0.001f, -0.0005f, 0.0f}, {31128, -15564, 0}},
        {"above full scale", {4.0f, -2.0f}, {31128, -15564}},
        {"silence", {0.0f, 0.0f, -0.0f}, {0, 0, 0}},
        {"NaN", {kNan, 0.5f, -0.25f}, {0, 31128, -15564}},
        {"infinite", {kInf, 0.5f, -kInf, -0.25f}, {0, 31128, 0, -15564}},
        {"nothing finite", {kNan, -kInf}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One path for all cases, so each write after the first has to replace an existing file.
        fs::path p = out / "case.wav";
        ASSERT_TRUE(cv::write_wav_24k(p, c.in).has_value());
        std::string bytes = vx::testing::read_file(p);
        expect_header(bytes, c.in.size());
        EXPECT_EQ(samples_of(bytes), c.want);
        EXPECT_EQ(bytes, cv::wav_24k_bytes(c.in));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);  // replaced, no siblings
}

TEST_F(Wav, NonFiniteSamplesAreLoggedAsAnError) {
    // A finite write must log nothing, so the single line counted below belongs to the second
    // write.
    ASSERT_TRUE(cv::write_wav_24k(out / "a.wav", std::vector<float>{0.1f, 0.2f}).has_value());
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(cv::write_wav_24k(out / "b.wav", std::vector<float>{kInf, 0.2f, kNan}).has_value());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" ERROR vexlume::plugins::cosyvoice::wav: [cosyvoice] 2 of 3 samples are not finite"),
              std::string::npos)
        << lines[0];
}

TEST_F(Wav, AMissingFolderFailsAsInternalAndWritesNothing) {
    fs::path missing = out / "gone";
    // The writer does not create parent folders, and the saving call below passes on the same
    // error.
    auto r = cv::write_wav_24k(missing / "x.wav", std::vector<float>{0.5f});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, vx::kernel::KernelError::Kind::Internal);
    EXPECT_EQ(r.error().display(), "Internal: create wav: No such file or directory");
    EXPECT_FALSE(fs::exists(missing));

    auto s = cv::save_wav_24k(missing, "cosyvoice", std::vector<float>{0.5f});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().display(), "Internal: create wav: No such file or directory");
}

TEST_F(Wav, NamesComeFromTheClockAndASecondWriteOfOneNanosecondTakesTheNext) {
    using namespace std::chrono;
    // Only the wall time, the second argument, shows in the names. Passing nanoseconds here
    // compiles only where the system clock's own tick is that fine.
    vx::ManualClock clock(steady_clock::now(), system_clock::time_point(nanoseconds(1734567890123456789)));
    EXPECT_EQ(cv::output_wav_path(out, "cosyvoice", clock), out / "1734567890123456789_cosyvoice.wav");
    // A time before 1970 gives 0, not a negative number.
    vx::ManualClock before_1970(steady_clock::now(), system_clock::time_point(-seconds(5)));
    EXPECT_EQ(cv::output_wav_path(out, "cosyvoice_trained", before_1970), out / "0_cosyvoice_trained.wav");

    // The clock stands still between the two saves, so both start from the same name and the
    // second has to step from ...789 to ...790.
    auto first = cv::save_wav_24k(out, "cosyvoice", std::vector<float>{0.5f}, clock);
    auto second = cv::save_wav_24k(out, "cosyvoice", std::vector<float>{-0.5f, 0.25f}, clock);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, out / "1734567890123456789_cosyvoice.wav");
    EXPECT_EQ(*second, out / "1734567890123456790_cosyvoice.wav");
    // Reading both files back shows that the second save left the first one's samples alone.
    EXPECT_EQ(samples_of(vx::testing::read_file(*first)), std::vector<std::int16_t>{31128});
    EXPECT_EQ(samples_of(vx::testing::read_file(*second)), (std::vector<std::int16_t>{-31128, 15564}));
}
