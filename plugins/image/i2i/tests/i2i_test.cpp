// The image-to-image call on the tiny models folder: the pictures of the
// reference pipeline from the same noise (schnell, dev GGUF, strength 0), the
// log lines in order with the strength line's forms, unseeded calls through
// the engine's table differing, and broken files and a stop leaving no picture.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>

#include "vx/image_codecs/codecs.h"
#include "vx/image_flux/sampling.h"
#include "vx/image_generate/text.h"
#include "vx/image_i2i/image_to_image.h"
#include "vx/plugins/image/paths.h"
#include "vx/tensor/testing/fixtures.h"
#include "vx/tensor/weights.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"
#include "tiny_models.h"

namespace {

namespace fs = std::filesystem;
namespace codecs = vx::image_codecs;
using namespace vx::plugins;
using namespace vx::plugins::image;
using namespace vx::plugins::image::i2i;

// Complete image-to-image calls run here on small fixture models, and their pictures, log lines
// and errors are compared with what is expected. `run` and `run_with_faces` call the pipeline
// directly with noise read from a fixture, which makes the result comparable with stored
// references; one test goes through the engine's table instead and lets it draw its own noise.
// Tests that write pictures do so in an `out` folder under their own TestHome, so counting its
// files shows what a call left behind.
const fs::path kTiny = VX_I2I_FIXTURES;

// The 64 × 64 size belongs to the noise fixture: input_stage rejects noise whose shape differs
// from the latent's. Tests that need another prompt, input or faces change the returned job.
Job tiny_job(float strength = 0.5f, uint32_t steps = 2) {
    Job j;
    j.input_image = kTiny / "input.png";
    j.width = j.height = 64;
    j.steps = steps;
    j.strength = strength;
    return j;
}

// The generator is there because the call takes one; the injected source ignores it and the size
// arguments and returns its own copy of the fixture, so the seed 7 has no effect on the picture.
Result<fs::path> run(const fs::path& models, const fs::path& out, const Job& job, std::stop_token stop = {}) {
    ImageEnginePlugin engine({{}, models, out});
    vx::tensor::Generator rng(7);
    const HostTensor n = tiny_models::npy(kTiny, "noise");
    generate::NoiseSource noise = [n](vx::tensor::Generator&, uint32_t, uint32_t) { return n; };
    return run_image_to_image(engine, job, rng, stop, {.threads = 2, .noise = noise, .config = {}});
}

// With an error code the iterator of a folder that cannot be opened equals the end, so the count
// is 0 instead of an exception. The tests that expect 0 therefore create the folder first. Every
// entry counts, not just PNG files.
size_t files_in(const fs::path& dir) {
    std::error_code ec;
    return size_t(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

// Largest and mean level difference of a written 64 × 64 picture against a reference.
std::pair<double, double> difference(const fs::path& path, const std::string& reference) {
    auto img = codecs::decode_rgb(path);
    EXPECT_TRUE(img) << img.error();
    // Infinity fails the upper limits the callers set, and leaving here keeps the loop below
    // within the pixels of a picture of another size.
    if (!img || img->width != 64 || img->height != 64) return {INFINITY, INFINITY};
    const HostTensor want = tiny_models::npy(kTiny, reference);
    const size_t plane = 64 * 64;
    double worst = 0, total = 0;
    for (size_t i = 0; i < plane; ++i)
        for (size_t ch = 0; ch < 3; ++ch) {
            // The written picture is interleaved while the reference is stored as planes of
            // levels, hence the two index forms for the same sample.
            const double d = std::fabs(double(img->pixels[i * 3 + ch]) - want.values[ch * plane + i]);
            worst = std::max(worst, d);
            total += d;
        }
    return {worst, total / double(plane * 3)};
}

TEST(ImageToImage, PicturesOfTheReferencePipeline) {
    struct Case {
        const char* name;
        bool gguf;
        float strength;
    };
    // The cases cover the safetensors model, the GGUF model and a strength below zero. The last is
    // clamped to 0, so its reference shows the input after encoding and decoding with no noise
    // mixed in.
    for (const Case c : {Case{"schnell", false, 0.5f}, Case{"dev", true, 0.5f}, Case{"zero", false, -0.25f}}) {
        SCOPED_TRACE(c.name);
        vx::testing::TestHome home;
        // The GGUF file changes which transformer the folder uses, so it is added to a copy; the
        // shared fixture folder stays as the other cases need it.
        const fs::path models = c.gguf ? tiny_models::copy_models(kTiny, home.root()) : kTiny / "models";
        if (c.gguf) tiny_models::add_dev_gguf(kTiny, models);
        const fs::path out = home.root() / "out";
        fs::create_directories(out);
        auto path = run(models, out, tiny_job(c.strength));
        ASSERT_TRUE(path) << path.error().display();
        EXPECT_EQ(path->parent_path(), out);
        EXPECT_TRUE(std::regex_match(path->filename().string(), std::regex("[0-9]+_i2i\\.png"))) << path->filename();
        const auto [worst, mean] = difference(*path, std::string("i2i_") + c.name);
        // No sample may be off by more than two levels, and the mean limit keeps small errors
        // rare: over 64 × 64 × 3 = 12288 samples the differences must add up to less than 1228.8.
        EXPECT_LE(worst, 2.0);
        EXPECT_LT(mean, 0.1);
    }
}

// Keeps the lines logged under this module's target and cuts everything up to the end of the tag.
// The final - 1 drops the one character that follows the message, so that the texts can be matched
// in full.
std::vector<std::string> pipeline_lines(const vx::testing::LogCapture& log) {
    const std::string tag = " vexlume::plugins::image::i2i: ";
    std::vector<std::string> out;
    for (const std::string& l : log.lines())
        if (auto at = l.find(tag); at != std::string::npos)
            out.push_back(l.substr(at + tag.size(), l.size() - at - tag.size() - 1));
    return out;
}

std::string quoted(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST(ImageToImage, LogLinesInOrder) {
    struct Case {
        float strength;
        uint32_t steps;
        const char* line;  // the strength line
    };
    // The start time is not simply the strength: 0.8 over 28 steps starts at 0.8235, which is 28 /
    // 34 to four digits, and still runs all 28 steps. Strengths outside the range are logged
    // clamped, -3 as 0.000 and 7 as 1.000. Strength 0 and a request for 0 steps both leave nothing
    // to denoise, yet the call must still save a picture.
    const Case cases[] = {
        {0.5f, 2, "[plugin-image] I2I strength=0.500 → 起噪 sigma=0.5000（2 steps）"},
        {0.8f, 28, "[plugin-image] I2I strength=0.800 → 起噪 sigma=0.8235（28 steps）"},
        {0.0f, 2, "[plugin-image] I2I strength=0.000 → 起噪 sigma=0.0000（0 steps）"},
        {-3.0f, 2, "[plugin-image] I2I strength=0.000 → 起噪 sigma=0.0000（0 steps）"},
        {0.5f, 0, "[plugin-image] I2I strength=0.500 → 起噪 sigma=0.0000（0 steps）"},
        {7.0f, 0, "[plugin-image] I2I strength=1.000 → 起噪 sigma=1.0000（0 steps）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        vx::testing::TestHome home;
        const fs::path out = home.root() / "out";
        fs::create_directories(out);
        vx::testing::LogCapture log;
        auto path = run(kTiny / "models", out, tiny_job(c.strength, c.steps));
        ASSERT_TRUE(path) << path.error().display();
        // Durations vary from run to run, so only their form is checked: a number, optional
        // decimals and a unit.
        const std::string d = R"([0-9]+(\.[0-9]+)?(s|ms|µs|ns))";
        const std::vector<std::string> want = {
            R"(\[plugin-image\] Loading input image\.\.\.)",
            R"(\[plugin-image\] VAE encoding input \(GPU, inference mode: no sampling\)\.\.\.)",
            R"(\[plugin-image\] VAE encode done in )" + d,
            quoted(c.line),
            R"(\[plugin-image\] FLUX denoising \(GPU\)\.\.\.)",
            R"(\[plugin-image\] Denoise done in )" + d,
            R"(\[plugin-image\] VAE decode \(GPU\)\.\.\.)",
            R"(\[plugin-image\] VAE done in )" + d,
            R"(\[plugin-image\] Saved i2i: )" + quoted(path->string()),
        };
        const auto lines = pipeline_lines(log);
        // The text stages log nothing here, so the strength line directly follows the encoder's.
        // The count is asserted first because the loop indexes `lines` by the expected list.
        ASSERT_EQ(lines.size(), want.size()) << ::testing::PrintToString(lines);
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i];
    }
}

// Padding appends id 0, which cannot exceed an id already in the list, so the highest id keeps its
// position. The empty prompt tests the most padding. The tolerance of 1e-4 allows for rounding
// between passes of different lengths.
TEST(ImageToImage, ClipIdsUnpaddedGiveThePaddedPooledVector) {
    auto runner = vx::tensor::Runner::create({.n_threads = 2});
    ASSERT_TRUE(runner);
    for (const char* prompt : {"", "a photo of a cat"}) {
        SCOPED_TRACE(prompt);
        auto unpadded = encode_clip_unpadded(kTiny / "models", prompt, **runner, {});
        auto padded = generate::encode_clip(kTiny / "models", prompt, **runner, {});
        ASSERT_TRUE(unpadded) << unpadded.error().display();
        ASSERT_TRUE(padded) << padded.error().display();
        ASSERT_EQ(unpadded->shape, padded->shape);
        for (size_t i = 0; i < padded->values.size(); ++i) ASSERT_NEAR(unpadded->values[i], padded->values[i], 1e-4) << i;
    }
}

TEST(ImageToImage, UnseededCallsThroughTheEngineDifferAndKeepTheFittedSize) {
    vx::testing::TestHome home;
    const fs::path out = home.root() / "out", input = home.root() / "wide.png";
    // The input is one flat grey and both requests are the same, so a difference between the
    // pictures can only come from the noise.
    ASSERT_TRUE(codecs::write_rgb(input, {100, 40, std::vector<uint8_t>(100 * 40 * 3, 120)}));
    // With an empty noise source input_stage draws from the generator the engine hands it, which
    // is the behaviour under test.
    ImageEnginePlugin engine({{}, kTiny / "models", out}, image_to_image_pipelines({}, {.threads = 2, .noise = {}, .config = {}}));
    ASSERT_TRUE(engine.initialize());
    I2IRequest r;
    r.prompt = "a photo of a cat";
    r.input_image = input.string();
    r.steps = 1;
    r.strength = 1.0f;
    std::vector<std::vector<uint8_t>> pixels;
    for (int i = 0; i < 2; ++i) {
        auto made = engine.image_to_image(r);
        ASSERT_TRUE(made) << made.error().display();
        // 100 / 16 = 6.25 becomes 6 and 40 / 16 = 2.5 becomes 3, so the aspect ratio changes
        // slightly and the picture is stretched to fit.
        EXPECT_EQ(made->width, 96u);  // 100 × 40 aligned to 16, stretched
        EXPECT_EQ(made->height, 48u);
        auto img = codecs::decode_rgb(made->path);
        ASSERT_TRUE(img) << img.error();
        EXPECT_EQ(img->width, 96u);
        EXPECT_EQ(img->height, 48u);
        pixels.push_back(img->pixels);
    }
    // Two files also show that the second call took a name of its own instead of replacing the
    // first picture.
    EXPECT_EQ(files_in(out), 2u);
    EXPECT_NE(pixels[0], pixels[1]);
}

TEST(ImageToImage, FailuresNameTheirStepAndLeaveNoPicture) {
    vx::testing::TestHome home;
    // The cases below rename model files, so they work on a copy and leave the shared fixtures
    // alone.
    const fs::path models = tiny_models::copy_models(kTiny, home.root()), out = home.root() / "out";
    fs::create_directories(out);
    using PathOf = fs::path (*)(const fs::path&);
    const PathOf flux_schnell = [](const fs::path& m) { return m / "flux" / "flux1-schnell.safetensors"; };
    struct Case {
        PathOf file;
        std::string prefix;
    };
    // Each case takes away one file that a different step opens, from the autoencoder at the start
    // to the transformer after the text stages.
    const Case cases[] = {
        {vae_path, "vae mmap: "}, {t5_path, "t5 mmap: "}, {clip_path, "clip mmap: "},
        {clip_tokenizer_path, "clip tok file: "}, {flux_schnell, "flux mmap: "},
    };
    for (const Case& c : cases) {
        const fs::path p = c.file(models), moved = p.string() + ".away";
        SCOPED_TRACE(p.filename().string());
        fs::rename(p, moved);
        auto made = run(models, out, tiny_job());
        // The file goes back before anything is asserted. Were the autoencoder's still away, the
        // T5 case would stop at "vae mmap: " and never reach its own step.
        fs::rename(moved, p);
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().display().starts_with("Model inference failed: " + c.prefix)) << made.error().display();
    }
    // The input picture is the helper's to read: its own error, no step name.
    Job job = tiny_job();
    job.input_image = home.root() / "missing.png";
    auto made = run(models, out, job);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().display().starts_with("Model inference failed: img open: ")) << made.error().display();
    // A stop before the first stage.
    std::stop_source stop;
    // The stop is requested before the call begins, so the error is the plain cancellation with no
    // step name in front.
    stop.request_stop();
    made = run(models, out, tiny_job(), stop.get_token());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(), "Model inference failed: cancelled");
    // All the runs above share this folder, so one count at the end covers every failure.
    EXPECT_EQ(files_in(out), 0u);
}

}  // namespace

namespace {

const fs::path kFaceModels = VX_FACE_MODELS;

// The identity chain's photograph with its two faces, as a file.
fs::path face_file(const fs::path& folder) {
    // The values are taken in file order as interleaved RGB levels; a 320 × 240 picture needs
    // 230400 of them.
    auto a = vx::tensor::testing::read_npy(kFaceModels / "face_photo.npy");
    EXPECT_TRUE(a);
    codecs::Rgb img{320, 240, {}};
    if (a)
        for (float v : a->values) img.pixels.push_back(uint8_t(v));
    EXPECT_TRUE(codecs::write_rgb(folder / "face.png", img));
    return folder / "face.png";
}

// Works as `run` does, with the identity models' sizes added. They have to agree with the
// fixture's weights and with each other: 16 heads of 4 make the idformer's width of 64, its 32
// queries of width 32 give the [1, 32, 32] embedding seen in the log, and that output width equals
// ca.kv.
Result<fs::path> run_with_faces(const fs::path& models, const fs::path& out, const Job& job) {
    ImageEnginePlugin engine({{}, models, out});
    vx::tensor::Generator rng(7);
    const HostTensor n = tiny_models::npy(kTiny, "noise");
    generate::NoiseSource noise = [n](vx::tensor::Generator&, uint32_t, uint32_t) { return n; };
    vx::plugins::image::pulid::PulidConfig config;
    config.eva = {.width = 64, .heads = 16, .blocks = 24, .image = 28, .patch = 14, .embed = 48};
    config.idformer = {.width = 64, .heads = 16, .dim_head = 4, .ff = 256, .queries = 32, .id_tokens = 5, .id_width = 64, .out = 32};
    config.ca = {.query = 128, .kv = 32, .heads = 16, .dim_head = 2};
    config.face_width = 16;
    return run_image_to_image(engine, job, rng, {}, {.threads = 2, .noise = noise, .config = config});
}

TEST(ImageToImageWithFaces, IdentityWeightZeroIsThePlainPictureAndOtherWeightsChangeIt) {
    vx::testing::TestHome home;
    const fs::path out = home.root() / "out";
    fs::create_directories(out);
    const fs::path face = face_file(home.root());
    const fs::path dev = home.root() / "models";
    fs::copy(kFaceModels / "models", dev, fs::copy_options::recursive);
    // The GGUF file goes only into this copy; the safetensors runs read the fixture folder
    // directly and so never see it.
    tiny_models::add_dev_gguf(kTiny, dev);
    // The LoRA model (safetensors) and the quantized one with guidance (GGUF).
    for (const bool gguf : {false, true}) {
        // Collected anew for each model: index 0 is weight 0 and index 1 is weight 0.8, in the
        // order of the loop below.
        std::vector<double> means;
        for (float weight : {0.0f, 0.8f}) {
            SCOPED_TRACE(::testing::Message() << (gguf ? "dev GGUF" : "schnell") << " weight " << weight);
            Job job = tiny_job();
            // The same photograph twice is enough to show that the number of files is what the log
            // counts.
            job.faces = {face, face};
            job.id_weight = weight;
            vx::testing::LogCapture log;
            auto path = run_with_faces(gguf ? dev : kFaceModels / "models", out, job);
            ASSERT_TRUE(path) << path.error().display();
            const auto lines = pipeline_lines(log);
            // Two identity lines come before the nine of a call without faces.
            ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
            EXPECT_EQ(lines[0], "[plugin-image] i2i PuLID identity encoding (2 faces)...");
            EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[plugin-image\] i2i PuLID id_emb \[1, 32, 32\] in .+)")))
                << lines[1];
            EXPECT_EQ(lines[2], "[plugin-image] Loading input image...");
            // The references are those of the calls without faces: at weight 0 the identity must
            // add nothing, so the same tolerance applies.
            const auto [worst, mean] = difference(*path, gguf ? "i2i_dev" : "i2i_schnell");
            if (weight == 0) {
                EXPECT_LE(worst, 2.0);
            }
            means.push_back(mean);
        }
        EXPECT_LT(means[0], 0.1);
        // A mean of more than one level is over ten times what weight 0 may show, so rounding
        // cannot pass for an effect of the identity.
        EXPECT_GT(means[1], 1.0) << "the identity changes the picture";
    }
}

TEST(ImageToImageWithFaces, IdentityFailuresComeFirstAndLeaveNoPicture) {
    vx::testing::TestHome home;
    const fs::path out = home.root() / "out";
    fs::create_directories(out);
    const fs::path face = face_file(home.root());
    // The same set with the chain's detector that finds no face.
    const fs::path noface = home.root() / "noface";
    fs::copy(kFaceModels / "models", noface, fs::copy_options::recursive);
    const fs::path scrfd = fs::path("shared") / "pulid" / "antelopev2" / "scrfd_10g_bnkps.onnx";
    // The copied set already has a detector at this path, so without overwrite_existing the copy
    // would fail.
    fs::copy_file(fs::path(VX_PULID_FIXTURES) / "models_noface" / scrfd, noface / scrfd,
                  fs::copy_options::overwrite_existing);
    struct Case {
        fs::path models;
        std::vector<fs::path> faces;
        std::string text;
    };
    // The second case has one good photograph ahead of the absent one, so every face has to be
    // opened. The third points at a folder with no models, and still the error is about the 17
    // photographs: the count is checked before a weight file is needed.
    const Case cases[] = {
        {noface, {face}, "pulid embed: 参考脸照片里没检测到人脸"},
        {kFaceModels / "models", {face, home.root() / "none.png"}, "ref face open: "},
        {home.root(), std::vector<fs::path>(17, face), "参考脸照片最多 16 张（收到 17 张）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Job job = tiny_job();
        job.faces = c.faces;
        auto made = run_with_faces(c.models, out, job);
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().display().starts_with("Model inference failed: " + c.text)) << made.error().display();
    }
    // No case may leave a file, whichever identity check stopped it.
    EXPECT_EQ(files_in(out), 0u);
}

}  // namespace
