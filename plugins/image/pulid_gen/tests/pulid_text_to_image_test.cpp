// The face-locked text-to-image call on the tiny models folder with a PuLID
// folder: the pictures of the reference pipeline fed the chain's tokens
// (schnell, dev GGUF), identity weight 0 giving the plain call's picture, the
// log lines in order with the Redux lines after CLIP, and failures and a stop
// leaving no picture.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "vx/image_codecs/codecs.h"
#include "vx/image_pulid_gen/pulid_text_to_image.h"
#include "vx/plugins/image/paths.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/tensor/weights.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"
#include "tiny_models.h"
#include "pulid_gen_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace codecs = vx::image_codecs;
using namespace vx::plugins;
using namespace vx::plugins::image;
using namespace vx::plugins::image::pulid_gen;
using vx::plugins::image::flux::HostTensor;

// Runs the whole face-locked call on small models and judges it from outside: by the written
// picture, the captured log lines, the error text and the number of output files. Each run gets
// its own engine and the same stored noise, so pictures can be compared with references. Tests
// that change the models folder work on a copy and leave the shared fixtures alone.
const fs::path kTiny = VX_PULID_GEN_FIXTURES;

class PulidTextToImage : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist even when a run writes nothing, because files() iterates over it
        // and would throw if it were missing.
        fs::create_directories(out_);
        ASSERT_TRUE(codecs::write_rgb(face_, pulid_gen_test::photo(kTiny)));
    }
    // Two steps at 64x64 keep a run short; tests override only the fields they are about.
    Job job(float id_weight = 0.8f) const {
        Job j;
        j.width = j.height = 64;
        j.steps = 2;
        j.faces = {face_};
        j.id_weight = id_weight;
        return j;
    }
    Result<fs::path> run(const fs::path& models, const Job& j, std::stop_token stop = {}) const {
        ImageEnginePlugin engine({{}, models, out_});
        vx::tensor::Generator rng(7);
        const HostTensor n = tiny_models::npy(kTiny, "noise");
        // Returns the stored noise whatever generator or size is passed, so the seed above does
        // not shape the starting noise. The tensor is captured by value and so stays valid inside
        // the options.
        generate::NoiseSource noise = [n](vx::tensor::Generator&, uint32_t, uint32_t) { return n; };
        return run_pulid_text_to_image(engine, j, rng, stop,
                                       {.threads = 2, .noise = noise, .config = pulid_gen_test::tiny_config(128)});
    }
    size_t files() const { return size_t(std::distance(fs::directory_iterator(out_), fs::directory_iterator())); }

    vx::testing::TestHome home_;
    fs::path out_ = home_.root() / "out", face_ = home_.root() / "face.png";
};

// Largest and mean level difference of a written picture against a reference.
std::pair<double, double> difference(const fs::path& path, const std::string& reference) {
    auto img = codecs::decode_rgb(path);
    EXPECT_TRUE(img) << img.error();
    // An unreadable or wrongly sized picture gives infinite differences, which fail the limits in
    // the caller and avoid indexing outside the pixels.
    if (!img || img->width != 64 || img->height != 64) return {INFINITY, INFINITY};
    const HostTensor want = tiny_models::npy(kTiny, reference);
    const size_t plane = 64 * 64;
    double worst = 0, total = 0;
    for (size_t i = 0; i < plane; ++i)
        for (size_t ch = 0; ch < 3; ++ch) {
            // The picture stores its channels interleaved, the reference one plane after another.
            // For i = 10 and ch = 2 this compares pixels[32] with values[2 * 4096 + 10] =
            // values[8202].
            const double d = std::fabs(double(img->pixels[i * 3 + ch]) - want.values[ch * plane + i]);
            worst = std::max(worst, d);
            total += d;
        }
    return {worst, total / double(plane * 3)};
}

TEST_F(PulidTextToImage, PicturesOfTheReferencePipeline) {
    struct Case {
        const char* name;
        bool gguf;
        float id_weight;
        const char* reference;
    };
    // The chain's tokens differ from the torch ones by about 1 %, so the
    // identity pictures get a few levels of room; weight 0 is the plain picture.
    for (const Case c : {Case{"schnell", false, 0.8f, "pulid_schnell"}, Case{"dev", true, 0.8f, "pulid_dev"},
                         Case{"weight 0", false, 0.0f, "picture_schnell"}}) {
        SCOPED_TRACE(c.name);
        vx::testing::TestHome home;
        // Only the GGUF case adds a file to the models folder, so only that case pays for a copy.
        const fs::path models = c.gguf ? tiny_models::copy_models(kTiny, home.root()) : kTiny / "models";
        if (c.gguf) tiny_models::add_dev_gguf(kTiny, models);
        auto path = run(models, job(c.id_weight));
        ASSERT_TRUE(path) << path.error().display();
        // The name is a run of digits followed by the call's word, "pulid".
        EXPECT_TRUE(std::regex_match(path->filename().string(), std::regex("[0-9]+_pulid\\.png"))) << path->filename();
        const auto [worst, mean] = difference(*path, c.reference);
        // `worst` and `mean` are in 8-bit levels. Weight 0 gets the tighter limits because it is
        // held against the picture made without an identity.
        EXPECT_LE(worst, c.id_weight == 0 ? 2.0 : 8.0);
        EXPECT_LT(mean, c.id_weight == 0 ? 0.1 : 1.0);
        if (c.id_weight != 0) {
            const auto [plain_worst, plain_mean] = difference(*path, c.gguf ? "picture_dev" : "picture_schnell");
            // Guards against an identity without effect: with a mean error of 0.9 against its own
            // reference, the picture must differ from the plain one by more than 3.6 levels on
            // average.
            EXPECT_GT(plain_mean, 4 * mean) << "the identity changes the picture";
        }
    }
}

// Keeps only lines with this call's log target and returns the text after the tag, without the
// line's last character. The tag has 37 characters, so in a line of 100 with the tag at 30, the
// text starts at 67 and is 32 long.
std::vector<std::string> pipeline_lines(const vx::testing::LogCapture& log) {
    const std::string tag = " vexlume::plugins::image::pulid_gen: ";
    std::vector<std::string> out;
    for (const std::string& l : log.lines())
        if (auto at = l.find(tag); at != std::string::npos)
            out.push_back(l.substr(at + tag.size(), l.size() - at - tag.size() - 1));
    return out;
}

TEST_F(PulidTextToImage, LogLinesInOrderWithReduxAfterClip) {
    Job j = job();
    // The same photograph twice is enough for the lines to report two faces and an average of 2.
    j.faces = {face_, face_};
    j.ref_image = (kTiny / "reference.png").string();
    vx::testing::LogCapture log;
    ::testing::internal::CaptureStderr();  // the Redux diagnostics
    auto path = run(kTiny / "models", j);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(path) << path.error().display();
    // A duration is a number with an optional fraction and one of four units; its value varies
    // between runs, so only its form is checked.
    const std::string d = R"([0-9]+(\.[0-9]+)?(s|ms|µs|ns))";
    // The T5 line says CPU on this engine while the others say GPU, because only T5 reports its
    // real device.
    const std::vector<std::string> want = {
        R"(\[plugin-image\] PuLID identity encoding \(2 faces\)\.\.\.)",
        R"(\[plugin-image\] PuLID id_emb \[1, 32, 32\] \(avg of 2\) in )" + d,
        R"(\[plugin-image\] T5 encoding \(CPU\)\.\.\.)",
        R"(\[plugin-image\] T5 done in )" + d,
        R"(\[plugin-image\] CLIP encoding \(GPU\)\.\.\.)",
        R"(\[plugin-image\] CLIP done in )" + d,
        R"(\[plugin-image\] Redux product encoding \(GPU\)\.\.\.)",
        R"(\[plugin-image\] Redux product done in )" + d + R"(, shape \[1, 729, 64\])",
        R"(\[plugin-image\] FLUX PuLID denoising \(GPU, 64x64, 2 steps, id_weight 0\.8\)\.\.\.)",
        R"(\[plugin-image\] Denoise done in )" + d,
        R"(\[plugin-image\] VAE decode \(GPU\)\.\.\.)",
        R"(\[plugin-image\] VAE done in )" + d,
        R"(\[plugin-image\] Saved 64x64: .*_pulid\.png)",
    };
    const auto lines = pipeline_lines(log);
    // Equal counts are required first, since the loop indexes `lines` by the size of `want`.
    ASSERT_EQ(lines.size(), want.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i];
}

TEST_F(PulidTextToImage, FailuresAndAStopLeaveNoPicture) {
    // Files are renamed below, so this works on a copy of the models.
    const fs::path models = tiny_models::copy_models(kTiny, home_.root());
    struct Case {
        fs::path file;
        std::string prefix;
    };
    const Case cases[] = {
        {models / "shared" / "pulid" / std::string(pulid::kPulidFile), "pulid load: "},
        {t5_path(models), "t5 mmap: "},
        {models / "flux" / "flux1-schnell.safetensors", "flux mmap: "},
        {vae_path(models), "vae mmap: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        const fs::path away = c.file.string() + ".away";
        fs::rename(c.file, away);
        auto made = run(models, job());
        // The file goes back before the assertions, so the next case lacks only its own file and
        // fails at its own step.
        fs::rename(away, c.file);
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().display().starts_with("Model inference failed: " + c.prefix)) << made.error().display();
    }
    Job missing = job();
    // A readable face comes first, so the call fails only at the second photograph, with the
    // models already loaded.
    missing.faces.push_back(home_.root() / "nobody.png");
    auto made = run(models, missing);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().display().starts_with("Model inference failed: ref face open: ")) << made.error().display();
    std::stop_source stop;
    // The stop is requested before the call starts; the exact text shows that a cancelled call
    // names no step.
    stop.request_stop();
    made = run(models, job(), stop.get_token());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(), "Model inference failed: cancelled");
    // Checked once at the end, this covers all six runs: four missing model files, one missing
    // photograph and the stop.
    EXPECT_EQ(files(), 0u);
}

}  // namespace
