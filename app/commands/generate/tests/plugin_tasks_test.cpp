// The kernel plugin commands on a test kernel with fake speech and image
// plugins: loading on demand (once, retried after a failure), the kind
// checks, the relayed results and the chunks on a channel before the reply.
#include "vx/generate/plugin_tasks.h"

#include "vx/ascii.h"
#include "vx/plugins/image.h"
#include "vx/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace vx::app::generate {
namespace {

using kernel::KernelError;
using plugins::TtsAudio;
using plugins::TtsChunkSink;
using plugins::TtsStreamChunk;
using records::TTSRequest;
using records::VoiceInfo;
// Drives the plugin commands against fakes and judges them by both the reply and what the fake
// recorded. The fixture gives each test a new kernel and keeps shared pointers to the two fakes,
// so a test can change their behaviour after registering them and read their counters afterwards.
// A test registers a plugin first, sets the fields that steer it, then calls the command. Streamed
// chunks take a second path, through the process-wide event bus to a Listener that must exist
// before the call.
template <class T>
using Result = std::expected<T, KernelError>;

struct FakeTts final : plugins::TtsPlugin {
    // Atomic because two spawned calls may reach initialize() from different threads; the vectors
    // are plain since only the test body changes them, between calls.
    std::atomic<int> inits = 0;
    std::atomic<bool> fail_init = false;
    std::vector<VoiceInfo> voices;
    std::vector<TtsStreamChunk> chunks;
    bool fail_after_chunks = false;

    std::string id() const override { return "plugin-cosyvoice"; }
    std::string name() const override { return "fake"; }
    std::string description() const override { return "fake"; }
    Result<void> initialize() override {
        // Counted before the failure check, so a failed attempt counts too.
        ++inits;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // lets a second first call arrive
        if (fail_init) return std::unexpected(KernelError::model_not_found("no weights"));
        return {};
    }
    Result<void> shutdown() override { return {}; }
    // The text "fail" selects the error. Otherwise the voice goes into the path, so "default"
    // gives "/out/default.wav" and proves that the request reached the plugin.
    Result<TtsAudio> synthesize(TTSRequest request, std::stop_token) override {
        if (request.text == "fail") return std::unexpected(KernelError::inference_failed("bad text"));
        return TtsAudio{"/out/" + request.voice + ".wav", 1234};
    }
    // Every chunk goes to the sink before the outcome is decided, so a failure here still leaves
    // all chunks sent.
    Result<TtsAudio> synthesize_stream(TTSRequest, TtsChunkSink sink, std::stop_token) override {
        for (const auto& c : chunks) sink(c);
        if (fail_after_chunks) return std::unexpected(KernelError::inference_failed("decoder broke"));
        return TtsAudio{"", 500};
    }
    std::vector<VoiceInfo> list_voices() const override { return voices; }
};

struct FakeImage final : plugins::ImagePlugin {
    std::mutex mutex;
    std::vector<records::T2IRequest> asked;
    bool fail = false;
    std::string id() const override { return "plugin-image"; }
    std::string name() const override { return "fake"; }
    std::string description() const override { return "fake"; }
    Result<void> initialize() override { return {}; }
    Result<void> shutdown() override { return {}; }
    Result<plugins::GeneratedImage> generate(const records::T2IRequest& r, std::stop_token) override {
        std::lock_guard lock(mutex);
        // Recorded before the failure check, so refused requests are kept as well.
        asked.push_back(r);
        if (fail) return std::unexpected(KernelError::inference_failed("out of memory"));
        return plugins::GeneratedImage{"/out/x.png", r.width, r.height};
    }
    // Returns an error so that a text request routed here by mistake would fail its test.
    Result<plugins::GeneratedImage> image_to_image(const records::I2IRequest&, std::stop_token) override {
        return std::unexpected(KernelError::internal("unused"));
    }
};

TTSRequest speak(std::string text = "你好") { return {std::move(text), "default", 1.0f, std::nullopt, std::nullopt}; }

struct PluginCommands : ::testing::Test {
    kernel::Kernel kernel;
    std::shared_ptr<FakeTts> tts = std::make_shared<FakeTts>();
    std::shared_ptr<FakeImage> image = std::make_shared<FakeImage>();

    // A failed ASSERT leaves only this helper; the calling test would carry on with no plugin
    // registered.
    void register_tts() { ASSERT_TRUE(kernel.register_plugin(kernel::make_plugin_handle(tts), "plugin-tts", "t", "d")); }
    void register_image() {
        ASSERT_TRUE(kernel.register_plugin(kernel::make_plugin_handle<plugins::ImagePlugin>(image), "plugin-image", "i", "d"));
    }
    // False for an unknown id as well as for a registered plugin that is not loaded, so a false
    // result alone does not show that the plugin exists.
    bool loaded(std::string_view id) {
        for (const auto& p : kernel.list_plugins())
            if (p.id == id) return p.loaded;
        return false;
    }
};

// The caller passes the same set for every reply, so a repeated id fails the insert. The length 36
// is a UUID's 32 hex digits plus 4 hyphens, and the lower-case check rules out capital digits.
void expect_fresh_reply(const vx::Json& reply, std::set<std::string>& ids) {
    const std::string id = reply["task_id"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, ascii_lower(id));
    EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_TRUE(reply["error"].is_null());
}

TEST_F(PluginCommands, VoicesAreListedWithoutLoading) {
    EXPECT_EQ(list_voices(kernel).error(), "TTS plugin not loaded");
    register_tts();
    EXPECT_EQ(vx::json::write(list_voices(kernel).value()), "[]");
    // Set after registration and out of alphabetical order: the reply must ask the plugin afresh
    // and keep its order, "b" before "a".
    tts->voices = {{"b", "B", "Male", "zh-CN"}, {"a", "A", "Female", "en-US"}};
    EXPECT_EQ(vx::json::write(list_voices(kernel).value()),
              R"([{"id":"b","name":"B","gender":"Male","language":"zh-CN"},)"
              R"({"id":"a","name":"A","gender":"Female","language":"en-US"}])");
    EXPECT_EQ(tts->inits, 0);
    EXPECT_FALSE(loaded("plugin-tts"));
}

TEST_F(PluginCommands, PluginOfTheWrongKindIsRefused) {
    // The fakes are registered under each other's ids. Both would initialise without error, so
    // only the kind check can produce the expected texts.
    ASSERT_TRUE(kernel.register_plugin(kernel::make_plugin_handle<plugins::ImagePlugin>(image), "plugin-tts", "x", "d"));
    ASSERT_TRUE(kernel.register_plugin(kernel::make_plugin_handle(tts), "plugin-image", "x", "d"));
    EXPECT_EQ(list_voices(kernel).error(), "TTS plugin has wrong type");
    EXPECT_EQ(synthesize_tts(kernel, speak()).error(), "TTS plugin has wrong type");
    EXPECT_EQ(t2i(kernel, {"cat", std::nullopt, std::nullopt}).error(), "Image plugin has wrong type");
}

TEST_F(PluginCommands, UnregisteredPluginFailsInTheLoadStep) {
    // The command's own prefix names the plugin, and the kernel's error text follows it unchanged.
    EXPECT_EQ(synthesize_tts(kernel, speak()).error(), "加载插件 plugin-tts 失败: Plugin 'plugin-tts': not registered");
    EXPECT_EQ(synthesize_tts_stream(kernel, speak(), ChannelSender{1}).error(),
              "加载插件 plugin-tts 失败: Plugin 'plugin-tts': not registered");
    EXPECT_EQ(t2i(kernel, {"cat", std::nullopt, std::nullopt}).error(),
              "加载插件 plugin-image 失败: Plugin 'plugin-image': not registered");
}

TEST_F(PluginCommands, FirstCallsInitialiseOnceAndAFailedLoadIsRetried) {
    register_tts();
    tts->fail_init = true;
    EXPECT_EQ(synthesize_tts(kernel, speak()).error(), "加载插件 plugin-tts 失败: Model not found: no weights");
    EXPECT_FALSE(loaded("plugin-tts"));
    tts->fail_init = false;
    // The failed attempt already counted one; without this reset the check for a single
    // initialisation below would see 2.
    tts->inits = 0;

    // Both calls find the plugin unloaded. The pause in initialize() makes them overlap, so a load
    // that is not shared would count 2.
    auto a = vx::spawn("a", [&] { return synthesize_tts(kernel, speak()); });
    auto b = vx::spawn("b", [&] { return synthesize_tts(kernel, speak()); });
    // The outer value() unwraps the spawned task's result; what remains is the command's own
    // expected, checked on the next line.
    auto ra = a.get().value(), rb = b.get().value();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(tts->inits, 1);
    std::set<std::string> ids;
    for (const auto& r : {*ra, *rb}) {
        expect_fresh_reply(r, ids);
        EXPECT_EQ(r["audio_path"], "/out/default.wav");
        EXPECT_EQ(r["duration_ms"], 1234);
    }
    // Position 0 means that task_id is the first key written, so the key order is pinned too.
    EXPECT_EQ(vx::json::write(*ra).find(R"({"task_id":)"), 0u);

    // A failed synthesis leaves the plugin loaded.
    EXPECT_EQ(synthesize_tts(kernel, speak("fail")).error(), "TTS synthesis failed: Model inference failed: bad text");
    EXPECT_TRUE(loaded("plugin-tts"));
}

// Collects the payloads of one channel for as long as it lives. The callback holds this object's
// address, so the object must stay in place; its mutex already forbids copying and moving.
struct Listener {
    std::mutex mutex;
    std::vector<std::string> got;
    uint64_t id;
    explicit Listener(uint64_t channel) {
        id = events().listen([this, name = ChannelSender{channel}.event_name()](const Event& e) {
            // The bus carries the events of every channel, so others are dropped by name.
            if (e.name != name) return;
            std::lock_guard lock(mutex);
            got.push_back(e.payload.get<std::string>());
        });
    }
    // Without this, a later event would call into a destroyed object.
    ~Listener() { events().unlisten(id); }
};

TEST_F(PluginCommands, StreamSendsEveryChunkBeforeTheReply) {
    register_tts();
    // An ordinary chunk, an empty one that must still be sent, and the two ends of the signed
    // 16-bit range, which must arrive unclipped.
    tts->chunks = {{{1, -2, 3}, 24000, false}, {{}, 24000, false}, {{-32768, 32767}, 24000, true}};
    Listener listener(41);
    auto reply = synthesize_tts_stream(kernel, speak(), ChannelSender{41});
    ASSERT_TRUE(reply) << reply.error();
    // Compared at once, with no waiting, so it passes only if the chunks were delivered before the
    // call returned.
    EXPECT_EQ(listener.got, (std::vector<std::string>{R"({"sample_rate":24000,"pcm":[1,-2,3],"finished":false})",
                                                       R"({"sample_rate":24000,"pcm":[],"finished":false})",
                                                       R"({"sample_rate":24000,"pcm":[-32768,32767],"finished":true})"}));
    EXPECT_EQ((*reply)["audio_path"], "");
    EXPECT_EQ((*reply)["duration_ms"], 500);

    // Nobody listening: the synthesis completes all the same.
    EXPECT_TRUE(synthesize_tts_stream(kernel, speak(), ChannelSender{42}));

    tts->fail_after_chunks = true;
    auto failed = synthesize_tts_stream(kernel, speak(), ChannelSender{41});
    EXPECT_EQ(failed.error(), "Streaming TTS failed: Model inference failed: decoder broke");
    // Three chunks from the first call, none from channel 42, three from the failing call.
    EXPECT_EQ(listener.got.size(), 6u);  // the chunks sent before the failure stay sent
}

TEST_F(PluginCommands, TextToImageFillsTheMinimalRequest) {
    register_image();
    struct Case {
        LegacyT2IRequest request;
        uint32_t width, height;
    };
    // Each side falls back to 1024 by itself: a width of 512 alone gives 512 x 1024, not a square.
    const Case cases[] = {{{"a cat", std::nullopt, std::nullopt}, 1024, 1024},
                          {{"a cat", 512, std::nullopt}, 512, 1024},
                          {{"a cat", std::nullopt, 300}, 1024, 300}};
    std::set<std::string> ids;
    for (const auto& c : cases) {
        auto reply = t2i(kernel, c.request);
        ASSERT_TRUE(reply) << reply.error();
        // Only task_id and status; the path of the generated image is not in the reply.
        EXPECT_EQ(reply->size(), 2u);
        EXPECT_EQ((*reply)["status"], "completed");
        EXPECT_TRUE(ids.insert((*reply)["task_id"].get<std::string>()).second);
        // Valid only until the next t2i call, whose push_back may move the vector's elements.
        const auto& asked = image->asked.back();
        EXPECT_EQ(asked.prompt, "a cat");
        EXPECT_EQ(asked.width, c.width);
        EXPECT_EQ(asked.height, c.height);
        EXPECT_EQ(asked.steps, 4u);
        EXPECT_EQ(asked.cfg_scale, 1.0f);
        EXPECT_FALSE(asked.seed || asked.negative_prompt || asked.ref_image || asked.pulid_ref_face);
    }
    image->fail = true;
    EXPECT_EQ(t2i(kernel, {"a cat", std::nullopt, std::nullopt}).error(),
              "Image generation failed: Model inference failed: out of memory");
}

// t2v takes no kernel, so no plugin can be involved; the ids must still differ between calls.
TEST(TextToVideo, HandsOutAPendingTicketOnly) {
    auto a = t2v().value(), b = t2v().value();
    EXPECT_EQ(vx::json::write(a).find(R"({"task_id":")"), 0u);
    EXPECT_EQ(a["status"], "pending");
    EXPECT_EQ(a["task_id"].get<std::string>().size(), 36u);
    EXPECT_NE(a["task_id"], b["task_id"]);
}

}  // namespace
}  // namespace vx::app::generate
