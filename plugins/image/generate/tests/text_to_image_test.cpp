// The text-to-image call on the tiny models folder: the pictures the reference
// pipeline makes from the same noise (safetensors schnell, GGUF dev, a Redux
// reference), the log and diagnostic lines in order, a seed repeating through
// the engine's table, the 880 × 880 fit with a stop inside the denoising, and
// one table of broken model files, none of which leaves a picture behind.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "vx/image_codecs/codecs.h"
#include "vx/image_flux/sampling.h"
#include "vx/image_generate/text_to_image.h"
#include "vx/json.h"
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
using namespace vx::plugins::image::generate;

const fs::path kTiny = VX_TINY_MODELS;

// At 64 × 64 the latent is 8 × 8, which keeps a run short. The weight of 0.5 matters only with a
// reference, and is far enough from 1 that the scaling is really applied.
Job tiny_job(std::optional<std::string> reference = std::nullopt) {
    Job j;
    j.width = j.height = 64;
    j.steps = 2;
    j.ref_image = std::move(reference);
    j.redux_weight = 0.5f;
    return j;
}

// The noise is read once, when the source is made, and copied out on each call. The generator and
// the size are ignored, so it fits only jobs of the size the file was made for.
NoiseSource fixed_noise() {
    return [n = tiny_models::npy(kTiny, "noise")](vx::tensor::Generator&, uint32_t, uint32_t) { return n; };
}

// Calls run_text_to_image directly, without the engine's table or its initialize. By default the
// start latent is the fixed noise.
Result<fs::path> run(const fs::path& models, const fs::path& out, const Job& job, NoiseSource noise = fixed_noise(),
                     std::stop_token stop = {}) {
    ImageEnginePlugin engine({{}, models, out});
    vx::tensor::Generator rng(7);
    return run_text_to_image(engine, job, rng, stop, {.threads = 2, .noise = std::move(noise)});
}

// With the error code, a folder that does not exist yields the end iterator instead of throwing,
// so missing and empty both count as 0.
size_t files_in(const fs::path& dir) {
    std::error_code ec;
    return size_t(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// next line runs.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(TextToImage, PicturesOfTheReferencePipeline) {
    struct Case {
        const char* name;
        bool gguf, redux;
    };
    for (const Case c : {Case{"schnell", false, false}, Case{"dev", true, false}, Case{"redux", false, true}}) {
        SCOPED_TRACE(c.name);
        vx::testing::TestHome home;
        // The GGUF case works on its own copy, because adding the dev file to the shared folder
        // would change which transformer the other tests load.
        const fs::path models = c.gguf ? tiny_models::copy_models(kTiny, home.root()) : kTiny / "models";
        if (c.gguf) tiny_models::add_dev_gguf(kTiny, models);
        const fs::path out = home.root() / "out";
        fs::create_directories(out);
        auto path = run(models, out, tiny_job(c.redux ? std::optional((kTiny / "reference.png").string()) : std::nullopt));
        ASSERT_TRUE(path) << path.error().display();
        EXPECT_EQ(path->parent_path(), out);
        // The digits are the start time in nanoseconds, the rest is the word of this call.
        EXPECT_TRUE(std::regex_match(path->filename().string(), std::regex("[0-9]+_t2i\\.png")))
            << path->filename();
        auto img = codecs::decode_rgb(*path);
        ASSERT_TRUE(img) << img.error();
        ASSERT_EQ(img->width, 64u);
        ASSERT_EQ(img->height, 64u);
        const HostTensor want = tiny_models::npy(kTiny, std::string("picture_") + c.name);
        const size_t plane = 64 * 64;
        double worst = 0, total = 0;
        for (size_t i = 0; i < plane; ++i)
            for (size_t ch = 0; ch < 3; ++ch) {
                // The decoded picture is interleaved, the expected one is stored plane by plane.
                // For pixel 1, channel 2, that is index 5 on the left and 2 * 4096 + 1 = 8193 on
                // the right.
                const double d = std::fabs(double(img->pixels[i * 3 + ch]) - want.values[ch * plane + i]);
                worst = std::max(worst, d);
                total += d;
            }
        // One value may be off by 2 levels of 255, but the mean must stay under 0.1, that is a
        // total below 1228.8 over the 12288 values. A slight shift of the whole picture therefore
        // fails even if no single value stands out.
        EXPECT_LE(worst, 2.0);
        EXPECT_LT(total / double(plane * 3), 0.1);
    }
}

// The messages of this module's log lines, in order.
std::vector<std::string> pipeline_lines(const vx::testing::LogCapture& log) {
    const std::string tag = " vexlume::plugins::image::generate: ";
    std::vector<std::string> out;
    // Lines without the tag belong to other modules and are dropped. The length passed to substr
    // also leaves out the last character of the line, which the patterns below do not expect.
    for (const std::string& l : log.lines())
        if (auto at = l.find(tag); at != std::string::npos) out.push_back(l.substr(at + tag.size(), l.size() - at - tag.size() - 1));
    return out;
}

TEST(TextToImage, LogAndDiagnosticLinesInOrder) {
    vx::testing::TestHome home;
    const fs::path out = home.root() / "out", reference = home.root() / "wide.png";
    fs::create_directories(out);
    // A reference twice as wide as high, in one flat gray, so the Redux stage has to cope with a
    // picture that is not square.
    ASSERT_TRUE(codecs::write_rgb(reference, {40, 20, std::vector<uint8_t>(40 * 20 * 3, 90)}));
    vx::testing::LogCapture log;
    ::testing::internal::CaptureStderr();
    auto path = run(kTiny / "models", out, tiny_job(reference.string()));
    // Fetched before the first ASSERT, because fetching also ends the capture, and an early return
    // would leave standard error redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(path) << path.error().display();
    // The two patterns stand for what changes between runs: a duration with its unit, and a number
    // with four decimals and perhaps a minus sign.
    const std::string d = R"([0-9]+(\.[0-9]+)?(s|ms|µs|ns))", v = R"(-?[0-9]+\.[0-9]{4})";
    // Each entry is a regular expression for a whole line, so brackets and dots are escaped, and
    // so are the special characters of the saved path at the end. The order shows the stages: T5,
    // Redux, CLIP, then denoising, decoding and saving.
    const std::vector<std::string> want = {
        R"(\[plugin-image\] T5 encoding \(CPU\)\.\.\.)",
        R"(\[plugin-image\] T5 done in )" + d + R"(, shape \[1, 256, 64\])",
        "\\[plugin-image\\] t5_emb first token mean=" + v + " std=" + v + " min=" + v + " max=" + v,
        R"(\[plugin-image\] Redux encoding \(GPU\)\.\.\.)",
        R"(\[plugin-image\] Redux done in )" + d + R"(, shape \[1, 729, 64\])",
        R"(\[plugin-image\] CLIP encoding \(GPU\)\.\.\.)",
        R"(\[plugin-image\] CLIP done in )" + d + R"(, shape \[1, 64\])",
        R"(\[plugin-image\] FLUX denoising \(GPU, 64x64, 2 steps\)\.\.\.)",
        R"(\[plugin-image\] Denoise done in )" + d,
        R"(\[plugin-image\] VAE decode \(GPU\)\.\.\.)",
        R"(\[plugin-image\] VAE done in )" + d,
        R"(\[plugin-image\] Saved 64x64: )" + std::regex_replace(path->string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"),
    };
    const auto lines = pipeline_lines(log);
    // The counts are compared first, so the loop can index both lists.
    ASSERT_EQ(lines.size(), want.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i];
    // These two lines go to standard error, not to the log. The match covers the whole captured
    // text, so anything else printed there during the run fails. The width changes from 72 to 64
    // between the two shapes.
    EXPECT_TRUE(std::regex_match(err, std::regex("\\[redux-diag\\] siglip_out: shape=\\[1, 729, 72\\] first_token mean=" + v +
                                                 " std=" + v + " min=" + v + " max=" + v +
                                                 "\n\\[redux-diag\\] redux_emb: shape=\\[1, 729, 64\\] first_token "
                                                 "mean=" + v + " std=" + v + " min=" + v + " max=" + v + "\n")))
        << err;
}

TEST(TextToImage, SameSeedSamePictureThroughTheEngine) {
    vx::testing::TestHome home;
    const fs::path out = home.root() / "out";
    // The noise is left empty on purpose: the start latent then comes from the call's generator.
    // With the fixed noise the seeds 42 and 43 would start from the same latent.
    ImageEnginePlugin engine({{}, kTiny / "models", out}, text_to_image_pipelines({}, {.threads = 2, .noise = {}}));
    ASSERT_TRUE(engine.initialize());
    T2IRequest r;
    r.prompt = "a photo of a cat";
    r.width = r.height = 64;
    r.steps = 2;
    std::vector<std::vector<uint8_t>> pixels;
    // The repeated seed comes first, so entries 0 and 1 must be equal and entry 2 must differ.
    for (uint64_t seed : {42u, 42u, 43u}) {
        r.seed = seed;
        auto made = engine.generate(r);
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(made->width, 64u);
        auto img = codecs::decode_rgb(made->path);
        ASSERT_TRUE(img) << img.error();
        pixels.push_back(img->pixels);
    }
    // Equal pictures still get a file each, since the name comes from the time and not from the
    // content.
    EXPECT_EQ(files_in(out), 3u);
    EXPECT_EQ(pixels[0], pixels[1]);
    EXPECT_NE(pixels[0], pixels[2]);
}

TEST(TextToImage, FitsA1024RequestTo880AndStopsInsideTheDenoising) {
    vx::testing::TestHome home;
    const fs::path out = home.root() / "out";
    std::stop_source stop;
    vx::tensor::Shape noise_shape, tokens_shape;
    ImagePipelines table;
    // The lambda captures the locals by reference; they are declared before the engine that holds
    // the table, so they outlive it.
    table.text_to_image = [&](const ImageEnginePlugin& engine, const Job& job, vx::tensor::Generator& rng,
                              std::stop_token token) {
        // denoise asks for the noise only after the model has loaded, past the last stop check
        // before the loop. A stop requested here can therefore only be noticed inside the
        // denoising.
        NoiseSource watch = [&](vx::tensor::Generator& g, uint32_t h, uint32_t w) {
            HostTensor n = flux::noise(g, h, w);
            noise_shape = n.shape;
            // Packed only to record the shape; the call packs the returned noise itself.
            tokens_shape = flux::pack(n)->shape;
            stop.request_stop();
            return n;
        };
        return run_text_to_image(engine, job, rng, token, {.threads = 2, .noise = watch});
    };
    ImageEnginePlugin engine({{}, kTiny / "models", out}, table);
    ASSERT_TRUE(engine.initialize());
    T2IRequest r;
    r.width = r.height = 1024;
    r.steps = 4;
    // The same stop source feeds the engine, so the request made inside the noise source reaches
    // the running call through its own token.
    auto made = engine.generate(r, stop.get_token());
    ASSERT_FALSE(made);
    // The step name shows where the stop took effect: inside the loop, not at a check between
    // stages.
    EXPECT_EQ(made.error().display(), "Model inference failed: flux denoise: cancelled");
    // 880 / 8 = 110 on each side. Packing joins 2 × 2 latent cells into one token, which gives 55
    // * 55 = 3025 tokens of 16 * 4 = 64 values.
    EXPECT_EQ(noise_shape, (vx::tensor::Shape{1, 16, 110, 110}));
    EXPECT_EQ(tokens_shape, (vx::tensor::Shape{1, 3025, 64}));
    EXPECT_EQ(files_in(out), 0u);
}

// Rewrites a safetensors header (data offsets count from the data, so they stay).
void edit_header(const fs::path& p, const std::function<void(vx::Json&)>& edit) {
    // The file is an eight-byte header length, the JSON header of that length, then the tensor
    // data.
    const std::string bytes = read_file(p);
    uint64_t n = 0;
    // The length is little-endian, so the bytes are taken from the last to the first: 10 01
    // followed by six zero bytes gives 0x110, or 272.
    for (int i = 7; i >= 0; --i) n = (n << 8) | uint8_t(bytes[size_t(i)]);
    auto header = vx::json::parse(bytes.substr(8, n));
    // A failed ASSERT leaves only this helper, so the file would stay as it was and the caller
    // would go on.
    ASSERT_TRUE(header);
    edit(*header);
    std::string text = vx::json::write(*header);
    // Spaces fill the header up to a multiple of 8: a text of 61 bytes gets 3, one of 64 gets
    // none, thanks to the outer remainder.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string len(8, '\0');
    for (size_t i = 0; i < 8; ++i) len[i] = char((uint64_t(text.size()) >> (8 * i)) & 0xff);
    // The data is cut at the old header length n, while the new length goes in front, so the
    // header may grow or shrink.
    write_file(p, len + text + bytes.substr(8 + n));
}

// The first tensor of rank two or more (a matrix, a kernel).
vx::Json& first_matrix(vx::Json& h) {
    // The metadata entry is skipped because it describes no tensor and has no shape.
    for (auto& [name, t] : h.items())
        if (name != "__metadata__" && t["shape"].size() >= 2) return t;
    // With no tensor of rank two or more, the first entry of the header is taken as it comes.
    return h.begin().value();
}

// The first two kinds spoil the file itself. The other two leave a well-formed file that still
// opens but describes one tensor wrongly, so the failure moves from the mmap step to the load
// step.
enum class Damage { missing, truncated, shape, dtype };

void damage(const fs::path& p, Damage d) {
    switch (d) {
        case Damage::missing: fs::remove(p); break;
        case Damage::truncated: fs::resize_file(p, fs::file_size(p) / 2); break;
        case Damage::shape:
            edit_header(p, [](vx::Json& h) {  // flattened to one axis
                vx::Json& t = first_matrix(h);
                int64_t count = 1;
                // The product of the axes keeps the element count, for example [4, 6] becomes
                // [24], so the size still agrees with the data offsets and only the rank is wrong.
                for (const auto& s : t["shape"]) count *= s.get<int64_t>();
                t["shape"] = vx::Json::array({count});
            });
            break;
        case Damage::dtype:
            edit_header(p, [](vx::Json& h) {  // an integer type of the same width
                vx::Json& t = first_matrix(h);
                // The width is kept for F16 and F32 tensors, so the data offsets stay valid and
                // the type alone is at fault.
                t["dtype"] = t["dtype"] == "F16" ? "I16" : "I32";
            });
            break;
    }
}

TEST(TextToImage, BrokenModelFilesNameTheirStep) {
    vx::testing::TestHome home;
    // The damage is done to a copy that all cases share, so each case must put its file back.
    const fs::path models = tiny_models::copy_models(kTiny, home.root()), out = home.root() / "out";
    fs::create_directories(out);
    using PathOf = fs::path (*)(const fs::path&);
    const PathOf flux_schnell = [](const fs::path& m) { return m / "flux" / "flux1-schnell.safetensors"; };
    struct Case {
        PathOf file;
        Damage damage;
        std::string prefix;
    };
    // Each row pairs a file and a kind of damage with the step that must report it. The two files
    // read by the Redux stage report the load step even when missing, and a missing tokenizer has
    // a step of its own.
    const std::vector<Case> cases = {
        {t5_path, Damage::missing, "t5 mmap: "},        {t5_path, Damage::truncated, "t5 mmap: "},
        {t5_path, Damage::shape, "t5 load: "},          {t5_path, Damage::dtype, "t5 load: "},
        {t5_tokenizer_path, Damage::missing, "t5 tok file: "},
        {siglip_path, Damage::missing, "redux load: "}, {siglip_path, Damage::shape, "redux load: "},
        {redux_path, Damage::missing, "redux load: "},  {redux_path, Damage::dtype, "redux load: "},
        {clip_path, Damage::missing, "clip mmap: "},    {clip_path, Damage::truncated, "clip mmap: "},
        {clip_path, Damage::shape, "clip load: "},      {clip_path, Damage::dtype, "clip load: "},
        {clip_tokenizer_path, Damage::missing, "clip tok file: "},
        {flux_schnell, Damage::missing, "flux mmap: "}, {flux_schnell, Damage::truncated, "flux mmap: "},
        {flux_schnell, Damage::shape, "flux load: "},   {flux_schnell, Damage::dtype, "flux load: "},
        {vae_path, Damage::missing, "vae mmap: "},      {vae_path, Damage::truncated, "vae mmap: "},
        {vae_path, Damage::shape, "vae load: "},        {vae_path, Damage::dtype, "vae load: "},
    };
    const fs::path reference = kTiny / "reference.png";
    for (const Case& c : cases) {
        const fs::path p = c.file(models);
        SCOPED_TRACE(p.filename().string() + " " + std::to_string(int(c.damage)));
        const std::string original = read_file(p);
        damage(p, c.damage);
        // Without a reference the Redux files are not needed and damage to them would go
        // unnoticed, so only their cases pass one. The others skip that stage and run faster.
        const bool redux = p.parent_path().filename() == "redux";  // the reference only where it is read
        auto made = run(models, out, tiny_job(redux ? std::optional(reference.string()) : std::nullopt));
        // Restored before the checks, so the next case starts from a whole folder. Writing also
        // brings back a file that was removed.
        write_file(p, original);
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().display().starts_with("Model inference failed: " + c.prefix)) << made.error().display();
        EXPECT_EQ(files_in(out), 0u);
    }
    // An unreadable reference picture: the loader's whole text follows the step name.
    write_file(home.root() / "bad.png", "not a picture");
    // All model files are whole again at this point, so only the picture can make the run fail.
    // The loader's error keeps its own opening words, which is why they appear twice in the text.
    auto made = run(models, out, tiny_job((home.root() / "bad.png").string()));
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().display().starts_with("Model inference failed: redux ref img: Model inference failed: "))
        << made.error().display();
    // A dev GGUF file cut short.
    tiny_models::add_dev_gguf(kTiny, models);
    // The schnell file is still in the folder, so the GGUF step name also shows that the dev file
    // is preferred and that its failure does not fall back to the other one.
    fs::resize_file(models / "flux" / "flux1-dev-Q8_0.gguf", 4096);
    made = run(models, out, tiny_job());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().display().starts_with("Model inference failed: flux gguf: ")) << made.error().display();
    // Covers the bad reference and the short GGUF file together, since neither run may leave a
    // picture.
    EXPECT_EQ(files_in(out), 0u);
}

}  // namespace
