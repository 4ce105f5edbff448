// The built-in plugin set on a started kernel: registration, listing, the
// plugin objects' own behaviour and the start-up event subscriptions.
#include "vx/kernel/kernel_info.h"
#include "vx/log.h"
#include "vx/plugins/audio.h"
#include "vx/plugins/builtin.h"
#include "vx/models/manifest.h"
#include "vx/plugins/cosyvoice.h"
#include "vx/plugins/ffmpeg.h"
#include "vx/plugins/image.h"
#include "vx/plugins/llm.h"
#include "vx/plugins/pipeline.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

using namespace vx::kernel;
using namespace vx::plugins;

namespace {

// A log sink that gathers everything written into one string for the tests to search. The mutex
// covers writes and searches, so a line logged from another thread cannot change the string during
// a find.
class Lines : public vx::log::Sink {
public:
    std::expected<size_t, std::string> write_all(std::string_view b) override {
        std::lock_guard l(m);
        text += b;
        return b.size();
    }
    bool has(std::string_view s) {
        std::lock_guard l(m);
        return text.find(s) != std::string::npos;
    }
    // Offset of the first occurrence, which lets a test compare the order of two lines. Text that
    // was not logged gives npos, the largest size_t.
    size_t at(std::string_view s) {
        std::lock_guard l(m);
        return text.find(s);
    }
    std::mutex m;
    std::string text;
};

// A kernel set up as at start-up, with its log captured. `home` is declared first, so it is
// constructed before the kernel and destroyed after it.
struct Started : ::testing::Test {
    vx::testing::TestHome home;
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    Kernel kernel;
    void SetUp() override {
        // Installed ahead of kernel.init(), since the tests also look for lines logged during
        // initialisation.
        vx::log::install(vx::log::Filter({{"", vx::log::Level::Trace}}), log);
        ASSERT_TRUE(kernel.init());
        ASSERT_TRUE(register_builtin_plugins(kernel));
        subscribe_startup_handlers(kernel);
    }
    // Takes the sink out of the logger again, so lines from later tests do not land in this
    // fixture's log.
    void TearDown() override { vx::log::install(vx::log::Filter(), nullptr); }
};

}  // namespace

TEST_F(Started, GetPluginsListsTheSixNotLoaded) {
    auto reply = commands::get_plugins(kernel);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 6u);
    // Keyed by id because the order of the listing is not part of what this test checks.
    std::map<std::string, vx::Json> by_id;
    for (const auto& p : *reply) {
        std::vector<std::string> keys;
        for (auto& [k, _] : p.items()) keys.push_back(k);
        // Compared as a sequence, so the order of the fields in the reply is checked as well as
        // their names.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "description", "loaded"}));
        EXPECT_EQ(p["version"], "0.1.0");
        EXPECT_EQ(p["loaded"], false);
        by_id[p["id"]] = p;
    }
    for (const auto& b : kBuiltinPlugins) {
        ASSERT_TRUE(by_id.contains(std::string(b.id))) << b.id;
        EXPECT_EQ(by_id[std::string(b.id)]["name"], b.name);
        EXPECT_EQ(by_id[std::string(b.id)]["description"], b.description);
    }
    // Two descriptions are spelled out here as well, because the loop above compares the listing
    // with the table itself and would pass after a change to the table's text or its dash and
    // arrow characters.
    EXPECT_EQ(by_id["plugin-llm"]["description"], "DeepSeek API \u2014 script analysis & storyboard generation");
    EXPECT_EQ(by_id["plugin-pipeline"]["description"], "State machine driving the full pipeline: script \u2192 final video");
}

// Checks the start-up order by offsets in the log, then the concrete type behind each handle, then
// a repeated registration.
TEST_F(Started, LogOrderAndHandleKinds) {
    size_t init = log->at("Kernel initialized");
    size_t first = log->at("Plugin registered (lazy): plugin-llm");
    size_t device = log->at("[plugin-image] Device: cpu");
    size_t second = log->at("Plugin registered (lazy): plugin-image");
    size_t last = log->at("Plugin registered (lazy): plugin-pipeline");
    // Checking the last offset is enough: the chain of EXPECT_LT below puts the others under it,
    // so none of them can be npos.
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(init, first);
    // The device line comes from building the image plugin, which happens after plugin-llm is
    // registered and before plugin-image is.
    EXPECT_LT(first, device);
    EXPECT_LT(device, second);
    EXPECT_LT(second, last);

    EXPECT_TRUE(kernel.get_plugin("plugin-llm")->as<LlmPlugin>());
    auto image = kernel.get_plugin("plugin-image")->as<ImagePlugin>();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->id(), "plugin-image");
    auto tts = kernel.get_plugin("plugin-tts")->as<TtsPlugin>();
    ASSERT_TRUE(tts);
    EXPECT_EQ(tts->id(), "plugin-cosyvoice");  // reports its own id, listed as plugin-tts
    EXPECT_TRUE(kernel.get_plugin("plugin-audio")->as<AudioPlugin>());
    EXPECT_TRUE(kernel.get_plugin("plugin-ffmpeg")->as<FfmpegPlugin>());
    auto pipeline = kernel.get_plugin("plugin-pipeline")->as<PipelinePlugin>();
    ASSERT_TRUE(pipeline && pipeline->kernel());
    EXPECT_TRUE(pipeline->kernel()->same_kernel(kernel));
    // Asking a handle for a type it does not hold gives an empty result, not a wrongly typed
    // pointer.
    EXPECT_FALSE(kernel.get_plugin("plugin-image")->as<TtsPlugin>());

    // The second round stops at the first table row, so the error names plugin-llm and no later
    // row is tried.
    auto again = register_builtin_plugins(kernel);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Plugin 'plugin-llm': Already registered");
}

TEST_F(Started, LoadAndUnloadShowInListing) {
    // Reads the flag from a fresh listing at each call. An id that is not listed also counts as
    // not loaded.
    auto loaded = [&](const std::string& id) {
        vx::Json all = commands::get_plugins(kernel).value();
        for (auto& p : all)
            if (p["id"] == id) return p["loaded"].get<bool>();
        return false;
    };
    ASSERT_TRUE(kernel.ensure_plugin_loaded("plugin-audio"));
    EXPECT_TRUE(log->has("[plugin-audio] Loading HTDemucs model..."));
    EXPECT_TRUE(loaded("plugin-audio"));
    ASSERT_TRUE(kernel.unload_plugin("plugin-audio"));
    EXPECT_TRUE(log->has("[plugin-audio] Audio separation resources released"));
    EXPECT_FALSE(loaded("plugin-audio"));

    ASSERT_TRUE(kernel.ensure_plugin_loaded("plugin-llm"));
    EXPECT_TRUE(log->has("[plugin-llm] DeepSeek plugin initialized (model: deepseek-chat)"));
    ASSERT_TRUE(kernel.ensure_plugin_loaded("plugin-pipeline"));
    EXPECT_TRUE(log->has("[plugin-pipeline] Pipeline orchestrator initialized"));

    // The engine loads no model at initialise: an empty models folder is reported and ready.
    ASSERT_TRUE(kernel.ensure_plugin_loaded("plugin-image"));
    EXPECT_TRUE(log->has("[plugin-image] Init..."));
    EXPECT_TRUE(log->has("[plugin-image]   FLUX: MISSING ("));
    EXPECT_TRUE(log->has("[plugin-image] Ready."));
    EXPECT_TRUE(loaded("plugin-image"));
    // With no speech models in place the load fails. The same call succeeds further down once the
    // files are there, so a failed load can be tried again.
    ASSERT_FALSE(kernel.ensure_plugin_loaded("plugin-tts"));
    EXPECT_TRUE(log->has("[cosyvoice] Initializing CosyVoice2 pipeline..."));
    // The speech engine on a models folder of tiny files.
    std::filesystem::create_directories(vx::models::models_dir());
    // The parent folder is created first because a recursive copy makes the target folder but not
    // its missing parents.
    std::filesystem::copy(std::filesystem::path(VX_ENGINE_FIXTURES) / "full", vx::models::models_dir() / "cosyvoice3",
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(kernel.ensure_plugin_loaded("plugin-tts"));
    EXPECT_TRUE(log->has("[cosyvoice] Initialization complete"));
    EXPECT_TRUE(loaded("plugin-tts"));
}

TEST_F(Started, BusHoldsExactlyTheTwoStartUpHandlers) {
    auto bus = kernel.event_bus();
    EXPECT_EQ(bus.kinds().size(), 2u);
    auto progress = bus.handlers({KernelEvent::Kind::Progress});
    auto done = bus.handlers({KernelEvent::Kind::TaskCompleted});
    ASSERT_EQ(progress.size(), 1u);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(log->has("[event]"));  // nothing delivers events
    // The handlers are called directly with made-up events, which checks the text they log and not
    // any delivery by the bus.
    progress[0]({{KernelEvent::Kind::Progress}, vx::Json{{"p", 0.5}}});
    done[0]({{KernelEvent::Kind::TaskCompleted}, vx::Json{{"id", "t"}}});
    EXPECT_TRUE(log->has(R"([event] progress: {"p":0.5})"));
    EXPECT_TRUE(log->has(R"([event] task completed: {"id":"t"})"));
}

// Runs the probe against three states of PATH: no ffmpeg, an ffmpeg that exits with 1, and the
// PATH of the machine, which must hold a working ffmpeg for the last check to pass.
TEST(Plugins, FfmpegProbe) {
    vx::testing::TestHome home;
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    FfmpegPlugin ffmpeg;
    ::setenv("PATH", home.root().c_str(), 1);  // no ffmpeg here
    // Results are only stored until PATH is restored. A failing ASSERT leaves the test at once and
    // would otherwise leave the changed PATH to the tests that follow.
    auto missing = ffmpeg.initialize();
    vx::testing::write_file(home.root() / "ffmpeg", "#!/bin/sh\nexit 1\n");
    // The script needs the execute bit, or it could not be started and this would repeat the first
    // case.
    std::filesystem::permissions(home.root() / "ffmpeg", std::filesystem::perms::owner_all);
    auto silent = ffmpeg.initialize();
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("Plugin 'plugin-ffmpeg': FFmpeg not found: "))
        << missing.error().display();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().display(), "Plugin 'plugin-ffmpeg': FFmpeg not found in PATH");
    EXPECT_TRUE(ffmpeg.initialize());  // the real one on PATH
}

TEST(Plugins, ImageFoldersFromEnvironment) {
    vx::testing::TestHome home;
    ::setenv("VEXLUME_MODELS_DIR", "/m", 1);
    ::setenv("VEXLUME_OUTPUT_DIR", "/o", 1);
    // The folders are read while the variables are set; both are unset before the checks, so the
    // fallback below sees neither.
    auto set = image_paths_from_env();
    ::unsetenv("VEXLUME_MODELS_DIR");
    ::unsetenv("VEXLUME_OUTPUT_DIR");
    EXPECT_EQ(set->models_dir(), "/m");
    EXPECT_EQ(set->output_dir(), "/o");
    auto fallback = image_paths_from_env();
    // Only the last path component is compared, which leaves open where the default folders lie.
    EXPECT_EQ(fallback->models_dir().filename(), "models");
    EXPECT_EQ(fallback->output_dir().filename(), "output");
}

TEST(Plugins, AttachKernelReplacesTheHeldKernel) {
    Kernel a, b;
    // The inner call attaches a and the outer one b, so the plugin must end up on b alone.
    LlmPlugin p = attach_kernel(attach_kernel(LlmPlugin(), a), b);
    ASSERT_TRUE(p.kernel());
    EXPECT_TRUE(p.kernel()->same_kernel(b));
    // The HTTP settings are checked after both attachments, which return the plugin by value each
    // time.
    EXPECT_EQ(p.http().request_timeout, std::chrono::seconds(120));
}
