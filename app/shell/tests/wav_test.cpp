// WAV normalisation with the real ffmpeg: inputs made with lavfi, the output
// format read back from the file header, names that keep same-stem sources
// apart, and the failure texts.
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/shell/output_dirs.h"
#include "vx/shell/shell_messages.h"
#include "vx/shell/wav.h"
#include "vx/paths.h"
#include "vx/process.h"
#include "vx/file_messages.h"
#include "vx/testing/planted.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace fs = std::filesystem;
using vx::testing::Node;
using vx::testing::TestHome;

namespace {

using Home = TestHome;

// ffmpeg -f lavfi: a tone of `seconds` at 44.1 kHz stereo into `out`.
void make_tone(const fs::path& out, const char* format = nullptr) {
    vx::ProcessOptions o;
    o.argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=0.5:sample_rate=44100", "-ac", "2"};
    // Without a format ffmpeg chooses one from the extension of `out`. Naming it lets a test write
    // content that disagrees with the file name.
    if (format) {
        o.argv.push_back("-f");
        o.argv.push_back(format);
    }
    // The output path goes last because ffmpeg applies output options to the file that follows
    // them.
    o.argv.push_back(out.string());
    auto p = vx::Process::start(std::move(o));
    ASSERT_TRUE(p) << p.error();
    auto r = p->collect(vx::testing::work_deadline());
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : "timed out");
}

// All zeros means that no format could be read, so a check against real values fails.
struct WavFormat {
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
};
WavFormat wav_format(const fs::path& p) {
    std::string b = vx::testing::read_file(p);
    WavFormat f;
    // 44 bytes is the smallest usual PCM header: 12 for RIFF and WAVE, 24 for the "fmt " chunk and
    // 8 for the head of the data chunk.
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return f;
    // Chunks are walked from byte 12 because others may stand before "fmt ". Each starts with a
    // 4-byte name and a 4-byte length.
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t len;
        std::memcpy(&len, b.data() + at + 4, 4);
        // The chunk's body starts 8 bytes in with a 2-byte format tag, which puts the channels at
        // 10, the rate at 12 and the bits at 22. The last field ends at 24, hence the bound.
        if (b.compare(at, 4, "fmt ") == 0 && at + 24 <= b.size()) {
            std::memcpy(&f.channels, b.data() + at + 10, 2);
            std::memcpy(&f.rate, b.data() + at + 12, 4);
            std::memcpy(&f.bits, b.data() + at + 22, 2);
            return f;
        }
        // A chunk of odd length is followed by one padding byte that its length leaves out: length
        // 5 moves on by 8 + 5 + 1 = 14.
        at += 8 + len + (len & 1);
    }
    return f;
}

}  // namespace

TEST(EnsureWav, ConvertsMp3ToMono24kS16AndAgainToTheSamePath) {
    Home home;
    const fs::path mp3 = home.root() / "in" / "voice.mp3";
    fs::create_directories(mp3.parent_path());
    make_tone(mp3);

    auto first = vx::app::ensure_wav(mp3.string());
    ASSERT_TRUE(first) << first.error();
    const fs::path out = *first;
    EXPECT_EQ(out.parent_path(), home.data_home() / "cache" / "audio_utils_work");
    EXPECT_TRUE(out.filename().string().starts_with("voice_")) << out;
    EXPECT_TRUE(out.filename().string().ends_with("_norm.wav")) << out;
    // The source is 44.1 kHz stereo, so none of these values could come from copying it unchanged.
    const WavFormat f = wav_format(out);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.rate, 24000u);
    EXPECT_EQ(f.bits, 16);

    // With the first copy gone, the second call can only leave a file here by running the
    // conversion again.
    fs::remove(out);
    auto second = vx::app::ensure_wav(mp3.string());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(fs::exists(out));  // converted again, not only named

    // Same stem, other folder: another file. No half-written file is left.
    const fs::path other = home.root() / "other" / "voice.mp3";
    fs::create_directories(other.parent_path());
    fs::copy_file(mp3, other);
    auto third = vx::app::ensure_wav(other.string());
    ASSERT_TRUE(third) << third.error();
    EXPECT_NE(*third, *first);
    int files = 0;
    // A temporary file under another name fails the suffix check. The count is two because the
    // second call reused the first name and the third call added its own.
    for (const auto& e : fs::directory_iterator(out.parent_path())) {
        EXPECT_TRUE(e.path().filename().string().ends_with("_norm.wav")) << e.path();
        ++files;
    }
    EXPECT_EQ(files, 2);
}

TEST(EnsureWav, ContentDecidesNotTheName) {
    Home home;
    const fs::path wav_named_other = home.root() / "stereo.bin";
    make_tone(wav_named_other, "wav");  // 44.1 kHz stereo WAV under another extension
    auto same = vx::app::ensure_wav(wav_named_other.string());
    ASSERT_TRUE(same) << same.error();
    // Content that is already WAV gives back the input path itself, whatever its rate or channel
    // count; only other content is converted to 24 kHz mono.
    EXPECT_EQ(*same, wav_named_other.string());

    const fs::path mp3_named_wav = home.root() / "fake.wav";
    make_tone(mp3_named_wav, "mp3");
    auto converted = vx::app::ensure_wav(mp3_named_wav.string());
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_NE(*converted, mp3_named_wav.string());
    EXPECT_EQ(wav_format(*converted).rate, 24000u);
}

TEST(EnsureWav, Failures) {
    Home home;
    const fs::path missing = home.root() / "missing.mp3";
    EXPECT_EQ(vx::app::ensure_wav(missing.string()).error(),
              fmt::format(vx::app::msg::kAudioMissing, missing.string()));
    // A missing input is turned down before the work folder is made, so this must run before the
    // failing conversions below.
    EXPECT_FALSE(fs::exists(vx::app::audio_utils_work_dir()));  // no process, no folder

    // The fixed text before the placeholder is compared, since what ffmpeg adds after it can vary.
    const std::string failed_prefix(vx::app::msg::kAudioConvertFailed.substr(0, vx::app::msg::kAudioConvertFailed.find("{}")));
    const fs::path tiny = home.root() / "tiny.mp3";
    vx::testing::write_file(tiny, "RIFF");
    // The first input has only the opening four bytes of a WAV header, and the second is a folder.
    // Both exist, so they get past the missing-file check and fail in conversion.
    for (const fs::path& bad : {tiny, home.root()}) {
        auto r = vx::app::ensure_wav(bad.string());
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with(failed_prefix)) << r.error();
        EXPECT_GT(r.error().size(), failed_prefix.size()) << "ffmpeg's own text is carried";
    }
    // Iterating would throw if the folder did not exist, so this also shows that the failed
    // conversions got as far as creating it.
    for (const auto& e : fs::directory_iterator(vx::app::audio_utils_work_dir()))
        ADD_FAILURE() << "left behind: " << e.path();

    vx::app::ffmpeg::set_discovered_ffmpeg(home.root() / "no-ffmpeg-here");
    auto r = vx::app::ensure_wav(tiny.string());
    // The override is shared by the process, so it is cleared before the ASSERT, which could leave
    // the test early.
    vx::app::ffmpeg::set_discovered_ffmpeg(std::nullopt);
    ASSERT_FALSE(r);
    const auto& start_failed = vx::app::msg::kFfmpegStartFailed;
    EXPECT_TRUE(r.error().starts_with(start_failed.substr(0, start_failed.find("{}")))) << r.error();
}

// A FIFO, a device or a socket at the converted copy's name (or a FIFO given
// as the input) is refused at once, by name, before ffmpeg runs; the node stays.
TEST(EnsureWav, PlantedNodesAreRefusedByName) {
    Home home;
    const fs::path mp3 = home.root() / "voice.mp3";
    make_tone(mp3);
    // The name depends on the input path alone, so it is known before any conversion and a node
    // can be put there first.
    const fs::path out = vx::app::normalized_wav_path(mp3);
    for (Node kind : {Node::fifo, Node::zero_device, Node::socket}) {
        SCOPED_TRACE(std::string(vx::testing::node_name(kind)));
        // Clears the node of the previous round; on the first round there is nothing to remove,
        // which is not an error.
        fs::remove(out);
        // A non-empty answer is the reason why this kind could not be made here, and only that
        // kind is skipped.
        if (std::string why = vx::testing::plant(kind, out); !why.empty()) {
            std::fprintf(stderr, "skipped: %s\n", why.c_str());
            continue;
        }
        // symlink_status looks at the node itself without following links. Comparing the type
        // after the call shows that the node was not replaced by a converted file.
        const auto type = fs::symlink_status(out).type();
        auto r = vx::app::ensure_wav(mp3.string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format(vx::app::msg::kAudioConvertFailed,
                                         fmt::format(vx::msg::kNotRegularTarget, out.string())));
        EXPECT_EQ(fs::symlink_status(out).type(), type);
    }
    // Opening a FIFO for reading blocks until a writer appears, so the input has to be refused by
    // its type before its content is read.
    const fs::path fifo = home.root() / "pipe.mp3";
    ASSERT_EQ(vx::testing::plant(Node::fifo, fifo), "");
    auto r = vx::app::ensure_wav(fifo.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format(vx::app::msg::kAudioConvertFailed, fmt::format(vx::msg::kNotRegularFile, fifo.string())));
}

TEST(EnsureWav, NameOfAPathWithoutFileName) {
    Home home;
    // A path ending in ".." offers no usable stem, so "audio" takes its place. The folder still
    // counts in the name, which keeps /a/x.mp3 and /b/x.mp3 apart.
    EXPECT_TRUE(vx::app::normalized_wav_path("/some/dir/..").filename().string().starts_with("audio_"));
    EXPECT_EQ(vx::app::normalized_wav_path("/a/x.mp3"), vx::app::normalized_wav_path("/a/x.mp3"));
    EXPECT_NE(vx::app::normalized_wav_path("/a/x.mp3"), vx::app::normalized_wav_path("/b/x.mp3"));
}

// Copies made by earlier versions keep their names: the hash of a path is pinned.
TEST(EnsureWav, NamesOfStoredCopiesStayTheSame) {
    Home home;
    const struct {
        const char* input;
        const char* name;
    } cases[] = {
        {"/a/voice.mp3", "voice_e65732a3_norm.wav"},
        {"/a/./b/../voice.mp3", "voice_e65732a3_norm.wav"},
        {"/home/u/音频 1.m4a", "音频 1_452d7b26_norm.wav"},
        {"/x/y/z.ogg", "z_493adef1_norm.wav"},
    };
    // The first two inputs are spellings of one path and share a hash, so the path is normalised
    // before hashing. A change to the hash or to the normalisation would give existing copies new
    // names. The stem keeps its spaces and non-ASCII letters.
    for (const auto& c : cases) EXPECT_EQ(vx::app::normalized_wav_path(c.input).filename(), c.name) << c.input;
}
