// The image engine without models: the resolution budget, routing of the
// two entries through a table of fake pipelines, the one-at-a-time gate,
// the initialisation report, the model files and folders, the schedules and
// the error conversions.
#include "vx/image_pulid/pulid.h"
#include "vx/log.h"
#include "vx/models/manifest.h"
#include "vx/plugins/image.h"
#include "vx/plugins/image/errors.h"
#include "vx/plugins/image/paths.h"
#include "vx/plugins/image/schedule.h"
#include "vx/shell/output_dirs.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

using namespace vx::plugins;
using namespace vx::plugins::image;
using vx::kernel::KernelError;

namespace {

// A log sink that keeps everything in memory. The mutex guards the text because log lines can
// arrive from several test threads while the test body reads it.
class Lines : public vx::log::Sink {
public:
    std::expected<size_t, std::string> write_all(std::string_view b) override {
        std::lock_guard l(m);
        text += b;
        // Reporting the full length tells the logger that the whole write was accepted, so nothing
        // is left over to retry.
        return b.size();
    }
    std::string take() {
        std::lock_guard l(m);
        // The exchange leaves an empty string behind, so each call returns just what was logged
        // since the previous one. Checks that follow one another therefore never see an earlier
        // case's lines.
        return std::exchange(text, {});
    }
    std::mutex m;
    std::string text;
};

// The logger is process-wide, so the sink is installed before each test and replaced by a null one
// afterwards; otherwise later tests would go on writing into this fixture's text. The Trace level
// under the empty name lets the info lines through as well as the warnings.
struct Logged : ::testing::Test {
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    void SetUp() override { vx::log::install(vx::log::Filter({{"", vx::log::Level::Trace}}), log); }
    void TearDown() override { vx::log::install(vx::log::Filter(), nullptr); }
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Records what each pipeline slot was handed.
struct Calls {
    // Guards both vectors, since a slot runs on whichever thread called the engine.
    std::mutex m;
    std::vector<std::pair<std::string, Job>> seen;
    std::vector<uint64_t> seeds;
    // The slots hold a pointer to this object, so it must outlive any engine built from the table;
    // the tests declare it before the engine for that reason. The slot name is captured by value
    // because the helper's parameter is gone by the time a slot runs.
    ImagePipelines table() {
        auto slot = [this](std::string name) {
            return [this, name](const ImageEnginePlugin&, const Job& job, vx::tensor::Generator& rng,
                                std::stop_token) -> std::expected<std::filesystem::path, KernelError> {
                std::lock_guard l(m);
                // Stores a copy of the job, so the test can inspect it after the engine has
                // returned.
                seen.emplace_back(name, job);
                seeds.push_back(rng.seed());
                return "/out/" + name + ".png";
            };
        };
        // The order matters: the table is filled by position, with text-to-image, identity and
        // image-to-image in turn.
        return {slot("t2i"), slot("pulid"), slot("i2i")};
    }
};

// Leaves the seed, the count, the faces and the weights unset, so a test sees the engine's
// defaults unless it fills them in itself.
T2IRequest t2i(uint32_t width, uint32_t height, std::string prompt = "p") {
    T2IRequest r;
    r.prompt = std::move(prompt);
    r.width = width;
    r.height = height;
    r.steps = 4;
    return r;
}

// Carries no width or height: the engine has to take the size from the input picture.
I2IRequest i2i(const std::filesystem::path& input, std::vector<std::string> faces = {}) {
    I2IRequest r;
    r.prompt = "p";
    r.input_image = input.string();
    r.strength = 0.6f;
    r.steps = 20;
    r.pulid_ref_faces = std::move(faces);
    return r;
}

// With the default table no slot holds a function, which is what the test of missing pipelines
// relies on.
std::shared_ptr<ImageEnginePlugin> engine(const std::filesystem::path& models, const std::filesystem::path& output,
                                          ImagePipelines table = {}) {
    return std::make_shared<ImageEnginePlugin>(ImageEnginePlugin::Params{{}, models, output}, std::move(table));
}

}  // namespace

using ImageEngine = Logged;

// Sides go to multiples of 16 and the pixel count is held to the budget. For example, 1000x600 is
// 62.5 by 37.5 sixteenths and becomes 63 by 38, that is 1008x608, with an info line. 1024x1024
// under the plain budget shrinks to 880x880 with a warning.
TEST_F(ImageEngine, ClampResolutionTable) {
    struct Case {
        uint32_t w, h;
        uint64_t budget;
        Size out;
        const char* log;  // "", "info" or "warn"
    } cases[] = {
        {1000, 1000, kPlainBudget, {880, 880}, "warn"},
        {1024, 768, kPlainBudget, {1024, 768}, ""},
        {1000, 600, kPlainBudget, {1008, 608}, "info"},
        {0, 5, kPlainBudget, {16, 16}, "info"},
        {768, 768, kFaceBudget, {768, 768}, ""},
        {1024, 1024, kFaceBudget, {768, 768}, "warn"},
        {4000, 3000, kPlainBudget, {1008, 768}, "warn"},
        {4000, 3000, kFaceBudget, {880, 656}, "warn"},
        // 64-bit arithmetic: 65536² no longer wraps to 0 and passes unscaled.
        {65536, 65536, kPlainBudget, {880, 880}, "warn"},
        {4294967295u, 4294967295u, kPlainBudget, {880, 880}, "warn"},
        {100000, 16, kPlainBudget, {70096, 16}, "warn"},  // a side below 17 stops the fitting
    };
    for (const auto& c : cases) {
        Size got = clamp_resolution(c.w, c.h, c.budget);
        EXPECT_EQ(got, c.out) << c.w << "x" << c.h;
        // Has to run for every case, or the next one would find this case's message.
        std::string text = log->take();
        std::string_view want = c.log;
        // Comparing truth values checks both directions: the alignment message must appear for
        // "info" and must be absent for "warn" and for a size that passes unchanged.
        EXPECT_EQ(text.find("对齐到 16 的倍数") != std::string::npos, want == "info") << c.w << "x" << c.h << text;
        EXPECT_EQ(text.find("超出 16GB 显存安全上限") != std::string::npos, want == "warn") << c.w << "x" << c.h;
    }
    // The loop has already consumed its text, so one case is repeated here to check the whole
    // sentence with both sizes in it.
    clamp_resolution(1000, 1000, kPlainBudget);
    EXPECT_NE(log->take().find("[plugin-image] 分辨率 1000x1000 超出 16GB 显存安全上限，已缩放为 880x880"),
              std::string::npos);
}

// A face list takes precedence over the single face, and either one selects the identity slot.
// Even an empty single face counts as given; only its absence leads to plain text-to-image. The
// chosen route also sets the budget, so the same 1024x1024 request ends at 768x768 with faces and
// at 880x880 without.
TEST_F(ImageEngine, GenerateRoutesByFaces) {
    Calls calls;
    auto e = engine("/m", "/o", calls.table());
    struct Case {
        std::vector<std::string> faces;
        std::optional<std::string> face;
        const char* slot;
        std::vector<std::filesystem::path> got;
        Size size;
    } cases[] = {
        {{"a.png", "b.png"}, "c.png", "pulid", {"a.png", "b.png"}, {768, 768}},
        {{}, "c.png", "pulid", {"c.png"}, {768, 768}},
        {{}, "", "pulid", {""}, {768, 768}},  // an empty text stays an empty path
        {{}, std::nullopt, "t2i", {}, {880, 880}},
    };
    for (const auto& c : cases) {
        T2IRequest r = t2i(1024, 1024);
        r.count = 4;
        r.pulid_ref_faces = c.faces;
        r.pulid_ref_face = c.face;
        auto out = e->generate(r);
        ASSERT_TRUE(out) << out.error().display();
        // These names refer into the vector, so they hold only until the next call appends to it;
        // they are bound afresh in each round.
        const auto& [slot, job] = calls.seen.back();
        EXPECT_EQ(slot, c.slot);
        EXPECT_EQ(job.faces, c.got);
        EXPECT_EQ((Size{job.width, job.height}), c.size);
        // The reply reports the clamped size, not the 1024x1024 that was asked for.
        EXPECT_EQ(*out, (GeneratedImage{"/out/" + slot + ".png", c.size.width, c.size.height}));
        EXPECT_FLOAT_EQ(job.id_weight, 0.8f);
        EXPECT_FLOAT_EQ(job.redux_weight, 1.0f);
    }
    EXPECT_EQ(calls.seen.size(), 4u);  // count 4 still makes one picture a call

    // The second half sets what the first left to defaults, to show that explicit values reach the
    // job unchanged and that the seed arrives through the generator.
    T2IRequest seeded = t2i(512, 512);
    seeded.seed = 42;
    seeded.ref_image = "ref.png";
    seeded.redux_weight = 0.3f;
    seeded.pulid_ref_faces = {"f.png"};
    seeded.pulid_id_weight = 1.5f;
    ASSERT_TRUE(e->generate(seeded));
    EXPECT_EQ(calls.seeds.back(), 42u);
    EXPECT_EQ(calls.seen.back().second.ref_image, "ref.png");
    EXPECT_FLOAT_EQ(calls.seen.back().second.redux_weight, 0.3f);
    EXPECT_FLOAT_EQ(calls.seen.back().second.id_weight, 1.5f);
}

TEST_F(ImageEngine, ImageToImageSizesItsInputFirst) {
    vx::testing::TestHome home;
    Calls calls;
    auto e = engine("/m", "/o", calls.table());
    std::filesystem::path pic = std::filesystem::path(VX_PICTURE_FIXTURES) / "solid_1000x1000.png";
    auto plain = e->image_to_image(i2i(pic));
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(calls.seen.back().first, "i2i");
    EXPECT_EQ(calls.seen.back().second.input_image, pic);
    EXPECT_FLOAT_EQ(calls.seen.back().second.strength, 0.6f);
    EXPECT_EQ(*plain, (GeneratedImage{"/out/i2i.png", 880, 880}));
    // Faces do not change the slot here, only the budget and the identity weight.
    auto faces = e->image_to_image(i2i(pic, {"f.png"}));
    ASSERT_TRUE(faces);
    EXPECT_EQ((Size{faces->width, faces->height}), clamp_resolution(1000, 1000, kFaceBudget));
    EXPECT_LE(uint64_t(faces->width) * faces->height, kFaceBudget);
    EXPECT_FLOAT_EQ(calls.seen.back().second.id_weight, 0.8f);

    // Two inputs whose size cannot be read: a file without an extension and a path that does not
    // exist.
    std::filesystem::path no_ext = std::filesystem::path(VX_PICTURE_FIXTURES) / "grad_jpeg";
    for (const auto& bad : {no_ext, home.root() / "absent.png"}) {
        auto failed = e->image_to_image(i2i(bad));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, KernelError::Kind::InferenceFailed);
        EXPECT_TRUE(failed.error().display().starts_with("Model inference failed: 输入图尺寸读取失败: "))
            << failed.error().display();
    }
    // Still the two successful calls, so a size that cannot be read fails before any pipeline is
    // entered.
    EXPECT_EQ(calls.seen.size(), 2u);
}

TEST_F(ImageEngine, EmptySlotsFail) {
    auto e = engine("/m", "/o");
    auto plain = e->generate(t2i(512, 512));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().display(), "Model inference failed: text-to-image pipeline is not available in this build yet");
}

TEST_F(ImageEngine, OneGenerationAtATime) {
    // `inside` counts the pipelines running now, `most` the highest value it reached, and `runs`
    // those that finished.
    std::atomic<int> inside = 0, most = 0, runs = 0;
    std::atomic<bool> release = false;
    ImagePipelines table;
    table.text_to_image = [&](const ImageEnginePlugin&, const Job& job, vx::tensor::Generator&,
                              std::stop_token) -> std::expected<std::filesystem::path, KernelError> {
        most = std::max(most.load(), ++inside);
        if (job.prompt == "hold")
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Keeps each run inside long enough for the other callers to overlap it if the gate let
        // them through.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        --inside;
        ++runs;
        return "x.png";
    };
    auto e = engine("/m", "/o", table);
    {
        // The vector's destructor joins the threads at the end of this block, so the counters
        // below are read after all four calls have ended.
        std::vector<std::jthread> callers;
        for (int i = 0; i < 4; ++i) callers.emplace_back([&] { EXPECT_TRUE(e->generate(t2i(64, 64))); });
    }
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(most, 1);

    // A waiter whose stop is requested leaves the queue with a failure.
    std::jthread holder([&] { EXPECT_TRUE(e->generate(t2i(64, 64, "hold"))); });
    while (inside == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // At this point the holder sits inside the pipeline and stays there until `release` is set, so
    // the second request can only wait.
    std::stop_source stop;
    std::optional<ImagePlugin::Result<GeneratedImage>> waited;
    std::jthread waiter([&] { waited = e->generate(t2i(64, 64), stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
    // Joining before the release proves that the stop alone ended the wait. It also makes `waited`
    // readable without a lock.
    waiter.join();
    // Set before the assertion: a failed assertion returns from the test, and the holder's
    // destructor would then join a thread that never ends.
    release = true;
    ASSERT_TRUE(waited && !*waited);
    EXPECT_EQ(waited->error().display(), "Model inference failed: generation cancelled while waiting for the engine");
    holder.join();
    // Four callers and the holder; the cancelled request never reached the pipeline.
    EXPECT_EQ(runs, 5);
}

// Missing model files are reported but do not make initialisation fail, whereas an output folder
// that cannot be created does.
TEST_F(ImageEngine, InitialiseReportsPresenceAndMakesTheOutputFolder) {
    vx::testing::TestHome home;
    auto models = home.root() / "models";
    std::filesystem::create_directories(models);
    auto e = engine(models, home.root() / "out" / "deep");
    ASSERT_TRUE(e->initialize());
    std::string text = log->take();
    EXPECT_EQ(count(text, ": MISSING ("), 6u);
    EXPECT_NE(text.find("[plugin-image]   FLUX: MISSING (" + (models / "flux" / "flux1-schnell.safetensors").string() + ")"),
              std::string::npos);
    EXPECT_LT(text.find("[plugin-image] Init..."), text.find("[plugin-image]   CLIP Tk: MISSING"));
    EXPECT_NE(text.find("[plugin-image] Ready."), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(home.root() / "out" / "deep"));

    // Empty files are enough, since the report looks at presence and not at content.
    for (const auto& f : core_files(models)) {
        std::filesystem::create_directories(f.path.parent_path());
        vx::testing::write_file(f.path, "");
    }
    ASSERT_TRUE(e->initialize());
    text = log->take();
    EXPECT_EQ(count(text, ": OK ("), 6u);
    EXPECT_NE(text.find("[plugin-image]   T5 Tk: OK ("), std::string::npos);

    // A regular file stands where a parent folder is needed, so creating the output folder must
    // fail.
    vx::testing::write_file(home.root() / "file", "x");
    auto blocked = engine(models, home.root() / "file" / "out")->initialize();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, KernelError::Kind::Io);
    EXPECT_TRUE(blocked.error().display().starts_with("IO error: ")) << blocked.error().display();
    EXPECT_EQ(log->take().find("Ready."), std::string::npos);
}

TEST(ImageFiles, FluxCandidateChoice) {
    vx::testing::TestHome home;
    struct Case {
        std::vector<const char*> present;
        const char* chosen;
        bool gguf, dev;
    } cases[] = {
        {{}, "flux1-schnell.safetensors", false, false},
        {{"flux1-dev-Q6_K.gguf"}, "flux1-dev-Q6_K.gguf", true, true},
        {{"flux1-dev-Q8_0.gguf"}, "flux1-dev-Q8_0.gguf", true, true},
        {{"flux1-schnell-Q8_0.gguf"}, "flux1-schnell-Q8_0.gguf", true, false},
        {{"flux1-schnell.safetensors"}, "flux1-schnell.safetensors", false, false},
        {{"flux1-dev-Q8_0.gguf", "flux1-dev-Q6_K.gguf"}, "flux1-dev-Q6_K.gguf", true, true},
        {{"flux1-dev-Q8_0.gguf/"}, "flux1-dev-Q8_0.gguf", true, true},  // a folder counts
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder of its own for each case, so files from an earlier case cannot influence the
        // choice.
        auto models = home.root() / ("m" + std::to_string(n++));
        std::filesystem::create_directories(models / "flux");
        for (std::string p : c.present) {
            if (p.ends_with("/")) std::filesystem::create_directories(models / "flux" / p);
            else vx::testing::write_file(models / "flux" / p, "");
        }
        EXPECT_EQ(flux_model_path(models), models / "flux" / c.chosen);
        EXPECT_EQ(flux_is_gguf(models), c.gguf) << c.chosen;
        EXPECT_EQ(flux_config(models).guidance_embed, c.dev) << c.chosen;
        EXPECT_EQ(flux_config(models).axes_dim, (std::array<size_t, 3>{16, 56, 56}));
    }
    // The test for "dev" is a case-sensitive substring match, so "devel" passes and "DEV" does
    // not.
    EXPECT_TRUE(is_dev_model_name("my-devel.gguf"));
    EXPECT_FALSE(is_dev_model_name("flux1-DEV.gguf"));
}

TEST(ImageFiles, FoldersFromTheEnvironment) {
    vx::testing::TestHome home;
    ::setenv("VEXLUME_MODELS_DIR", "", 1);
    ::setenv("VEXLUME_OUTPUT_DIR", "\xff/o", 1);  // not UTF-8: the default
    auto p = image_params_from_env();
    // A variable that is set but empty is taken literally, unlike the undecodable output folder,
    // which falls back to the default.
    EXPECT_EQ(p.models_dir, "");
    EXPECT_EQ(vae_path(p.models_dir), "shared/flux/ae.safetensors");  // relative to the working directory
    EXPECT_EQ(p.output_dir, vx::app::output_dir());
    ::unsetenv("VEXLUME_MODELS_DIR");
    ::unsetenv("VEXLUME_OUTPUT_DIR");
    p = image_params_from_env();
    EXPECT_EQ(p.models_dir, vx::models::models_dir());
    EXPECT_EQ(p.output_dir, vx::app::output_dir());
    EXPECT_FALSE(p.device.is_cuda());
}

// The models panel downloads exactly what the engine reads.
TEST(ImageFiles, EveryEnginePathTheManifestListsIsItsTarget) {
    namespace pulid = vx::plugins::image::pulid;
    using pulid::pulid_folder;
    // A manifest that does not parse makes `value()` throw, which fails the test at once.
    auto catalog = vx::models::parse_model_catalog(vx::models::builtin_manifest_text()).value();
    std::filesystem::path root = "M";
    struct Want {
        const char* entry;
        std::filesystem::path path;
    } wants[] = {
        {"flux-dev-gguf", root / "flux" / kFluxCandidates[0]},
        {"flux-vae", vae_path(root)},
        {"flux-text-encoders", t5_path(root)},
        {"flux-text-encoders", clip_path(root)},
        {"flux-tokenizers", t5_tokenizer_path(root)},
        {"flux-tokenizers", clip_tokenizer_path(root)},
        {"flux-redux", redux_path(root)},
        {"flux-redux", siglip_path(root)},
        {"pulid-flux", pulid_folder(root) / pulid::kEvaFile},
        {"pulid-flux", pulid_folder(root) / pulid::kPulidFile},
        {"pulid-flux", pulid_folder(root) / pulid::kFaceFolder / pulid::kScrfdFile},
        {"pulid-flux", pulid_folder(root) / pulid::kFaceFolder / pulid::kGlintFile},
    };
    for (const auto& w : wants) {
        // The root is only a label that is stripped again, so no disk access is needed: "M/flux/x"
        // becomes "flux/x". The generic form keeps forward slashes, as the manifest's targets do.
        std::string target = w.path.lexically_relative(root).generic_string();
        // The check runs one way: each wanted path must be among its entry's targets, while
        // further files in the manifest do not matter.
        bool found = false;
        for (const auto& e : catalog.models)
            if (e.id == w.entry)
                for (const auto& f : e.files) found = found || f.target == target;
        EXPECT_TRUE(found) << w.entry << " lacks " << target;
    }
}

TEST(ImageSchedule, Table) {
    vx::testing::TestHome home;
    // The schnell folder is never created. With no candidate found the model counts as not dev, so
    // its times stay unshifted.
    auto schnell = home.root() / "schnell", dev = home.root() / "dev";
    std::filesystem::create_directories(dev / "flux");
    vx::testing::write_file(dev / "flux" / "flux1-dev-Q6_K.gguf", "");

    EXPECT_EQ(flux_schedule(schnell, 4, 1024, 1024), (std::vector<double>{1, 0.75, 0.5, 0.25, 0}));
    // Zero steps still yield one time, computed as 0/0, hence the NaN.
    auto zero = flux_schedule(schnell, 0, 1024, 1024);
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_TRUE(std::isnan(zero[0]));
    // 1024x1024 gives 64 * 64 = 4096 tokens, an exponent of 1.15 and a factor e of about 3.158.
    // The middle time 0.5 becomes 3.158 / (1 + 3.158) = 0.7595. The ends stay exact: 1 gives e /
    // e, and 0 gives e divided by infinity.
    auto d = flux_schedule(dev, 4, 1024, 1024);
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0], 1.0);
    EXPECT_NEAR(d[1], 0.9046, 1e-4);
    EXPECT_NEAR(d[2], 0.7595, 1e-4);
    EXPECT_NEAR(d[3], 0.5128, 1e-4);
    EXPECT_EQ(d[4], 0.0);
    // Fewer tokens shift less: 1024 of them give an exponent of 0.63, so 0.5 moves to 0.6525 only.
    EXPECT_NEAR(flux_schedule(dev, 4, 512, 512)[2], 0.6525, 1e-4);

    // The length is steps / strength rounded down, but at least steps + 1: 20 / 0.99 gives 20 and
    // is raised to 21. 28 at 0.8 gives 34 and not 35, because the float 0.8 lies slightly above
    // the decimal value and the quotient falls just short of 35.
    struct Case {
        uint32_t steps;
        float strength;
        uint32_t n;  // the length of the schedule that was cut
    } cases[] = {{20, 0.6f, 33}, {20, 0.99f, 21}, {28, 0.8f, 34}, {28, 0.7f, 40}, {20, 0.3f, 66}, {4, 0.5f, 8}};
    for (const auto& c : cases) {
        auto s = img2img_schedule(schnell, c.steps, 1024, 1024, c.strength);
        ASSERT_EQ(s.times.size(), c.steps + 1u) << c.steps << "@" << c.strength;
        EXPECT_DOUBLE_EQ(s.start, double(c.steps) / c.n) << c.steps << "@" << c.strength;
        EXPECT_EQ(s.times.back(), 0.0);
        auto dev_cut = img2img_schedule(dev, c.steps, 1024, 1024, c.strength);
        auto full = flux_schedule(dev, c.n, 1024, 1024);
        // The shift depends on the time and the picture size alone, so the cut must equal the last
        // steps + 1 entries of the full list bit for bit.
        EXPECT_EQ(dev_cut.times, std::vector<double>(full.end() - (c.steps + 1), full.end()));
    }
    EXPECT_NEAR(img2img_schedule(schnell, 20, 1024, 1024, 0.6f).start, 0.6061, 1e-4);
    for (float full : {1.0f, 1.5f}) {
        auto s = img2img_schedule(dev, 4, 1024, 1024, full);
        EXPECT_EQ(s.times, flux_schedule(dev, 4, 1024, 1024));
        EXPECT_EQ(s.start, 1.0);
    }
    // Nothing to denoise: the list is empty and the start keeps its zero.
    for (float none : {0.0f, -0.5f}) {
        auto s = img2img_schedule(dev, 4, 1024, 1024, none);
        EXPECT_TRUE(s.times.empty());
        EXPECT_EQ(s.start, 0.0);
    }
    // Zero steps give a length of 0, which is raised to 1; the cut then holds just the final time
    // 0 instead of a NaN.
    auto kept = img2img_schedule(schnell, 0, 1024, 1024, 0.5f);
    EXPECT_EQ(kept.times, std::vector<double>{0.0});
    // A tiny strength cuts from a 4.3e9-step schedule without building it.
    auto tiny = img2img_schedule(schnell, 20, 1024, 1024, 1e-9f);
    // 20 / 1e-9 exceeds the 32-bit limit, so the length saturates at 4294967295 and only the last
    // 21 times are computed.
    ASSERT_EQ(tiny.times.size(), 21u);
    EXPECT_DOUBLE_EQ(tiny.start, 20.0 / 4294967295.0);
}

TEST(ImageErrors, Conversions) {
    EXPECT_EQ(step_failed(msg::kClipMmap, "no such file").display(), "Model inference failed: clip mmap: no such file");
    EXPECT_EQ(inference_failed("bad shape").display(), "Model inference failed: bad shape");
    auto helper = step_failed(msg::kRefImgOpen, "gone");
    // A kernel error used as the detail brings its own prefix along, so the prefix appears twice
    // here.
    EXPECT_EQ(redux_ref_failed(helper).display(),
              "Model inference failed: redux ref img: Model inference failed: ref img open: gone");
    std::expected<int, std::string> bad = std::unexpected("oops");
    EXPECT_EQ(at_step(msg::kT5TokFile, bad).error().display(), "Model inference failed: t5 tok file: oops");
    EXPECT_EQ(plain(bad).error().display(), "Model inference failed: oops");
    // A success passes through unchanged. The type is spelled out because it cannot be deduced
    // from a bare 3.
    EXPECT_EQ(at_step<int>(msg::kT5Fwd, 3).value(), 3);
    // The identity hook hands on the module's own text; the pipeline names its denoise step.
    auto module = step_failed("pulid embed", "nan");
    // Unlike the reference picture's error above, the hook's text loses its prefix first, so the
    // final message carries it once.
    EXPECT_EQ(step_failed(msg::kFluxPulidDenoise, identity_hook_error(module)).display(),
              "Model inference failed: flux pulid denoise: pulid embed: nan");
}
