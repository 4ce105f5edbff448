// The kernel bootstrap against a real database in a test home: registration
// order and log lines, the bus subscriptions, and the two ways it ends the
// process (kernel failure: exit 1; a plugin that cannot be built: exit 101).
#include "vx/app/bootstrap.h"
#include "vx/app/shell_messages.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace vx::kernel;
using vx::testing::TestHome;

namespace {

struct StubPlugin final : Plugin {
    std::string id_;
    explicit StubPlugin(std::string id) : id_(std::move(id)) {}
    // The stubs answer with the short id, such as "llm", while the tests expect "plugin-llm" in
    // the listing, so the prefix does not come from here.
    std::string id() const override { return id_; }
    std::string name() const override { return id_; }
    std::string description() const override { return id_; }
    // An empty expected<void> counts as success, so a stub can never be the cause of a failed
    // start.
    std::expected<void, KernelError> initialize() override { return {}; }
    std::expected<void, KernelError> shutdown() override { return {}; }
};

// Kind and id are captured by value because the factory outlives this call inside its entry. Each
// run of the factory makes a new plugin.
auto stub(PluginKind kind, std::string id) {
    return [kind, id](const Kernel&) -> std::expected<PluginHandle, std::string> {
        return PluginHandle(kind, std::make_shared<StubPlugin>(id));
    };
}

// Builds a new list on each call, so a test may change its entries without touching another's. The
// designated initializers must follow the order in which the fields are declared.
std::vector<vx::app::PluginEntry> stub_entries() {
    return vx::app::builtin_plugin_entries({
        .llm = stub(PluginKind::Llm, "llm"),
        .image = stub(PluginKind::Image, "image"),
        .tts = stub(PluginKind::Tts, "tts"),
        .audio = stub(PluginKind::Audio, "audio"),
        .ffmpeg = stub(PluginKind::Ffmpeg, "ffmpeg"),
        .pipeline = stub(PluginKind::Pipeline, "pipeline"),
    });
}

// Keeps log output in memory. The tests hold a shared_ptr of their own, so the text is still there
// after another sink has been installed.
struct CaptureSink : vx::log::Sink {
    std::string text;
    std::expected<size_t, std::string> write_all(std::string_view b) override {
        text += b;
        return b.size();
    }
};

}  // namespace

TEST(Bootstrap, RegistersTheSixInOrderWithoutLoadingThem) {
    // Declared before the kernel, so it is destroyed after it and the database's folder outlasts
    // its user.
    TestHome home;
    auto sink = std::make_shared<CaptureSink>();
    vx::log::install(vx::log::Filter::parse("vexlume=debug,vexlume_kernel=debug"), sink);
    auto k = vx::app::bootstrap_kernel(stub_entries());
    // The logger is global, so it is put back before the first ASSERT, which leaves the test on
    // failure and would otherwise leave the capture in place for later tests.
    vx::log::install(vx::log::Filter(), vx::log::stderr_sink());
    ASSERT_TRUE(k) << k.error().text;

    const std::vector<std::string> ids = {"plugin-llm",   "plugin-image",  "plugin-tts",
                                          "plugin-audio", "plugin-ffmpeg", "plugin-pipeline"};
    auto listed = k->list_plugins();
    std::vector<std::string> got;
    for (const auto& p : listed) {
        got.push_back(p.id);
        EXPECT_FALSE(p.loaded) << p.id;
    }
    // Both lists are sorted because this check is about which plugins are listed; their order is
    // checked through the log below.
    std::sort(got.begin(), got.end());
    auto want = ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(k->db().has_value());
    EXPECT_TRUE(fs::exists(home.home() / ".vexlume" / "data.db"));

    // "Kernel initialized" first, then each registration in order, then the count.
    const std::string& log = sink->text;
    // The position only moves forward: each id is searched from where the one before it was found.
    // Were "plugin-image" logged only ahead of "plugin-llm", its search would give npos and fail.
    size_t at = log.find("Kernel initialized");
    ASSERT_NE(at, std::string::npos) << log;
    for (const auto& id : ids) {
        size_t next = log.find(id, at);
        ASSERT_NE(next, std::string::npos) << id << " after offset " << at << "\n" << log;
        at = next;
    }
    EXPECT_NE(log.find(fmt::format(fmt::runtime(vx::app::msg::kPluginsRegistered), 6), at), std::string::npos);
    EXPECT_EQ(log.find("[event]"), std::string::npos);

    auto bus = k->event_bus();
    // The total catches a subscription to a third kind, and the two counts below catch a handler
    // registered twice.
    EXPECT_EQ(bus.kinds().size(), 2u);
    EXPECT_EQ(bus.handlers(KernelEvent{KernelEvent::Kind::Progress, {}}).size(), 1u);
    EXPECT_EQ(bus.handlers(KernelEvent{KernelEvent::Kind::TaskCompleted, {}}).size(), 1u);
}

TEST(Bootstrap, NoCountLineWhenInfoIsOff) {
    TestHome home;
    auto sink = std::make_shared<CaptureSink>();
    vx::log::install(vx::log::Filter::parse("warn"), sink);
    auto k = vx::app::bootstrap_kernel(stub_entries());
    vx::log::install(vx::log::Filter(), vx::log::stderr_sink());
    ASSERT_TRUE(k) << k.error().text;
    // The filter silences the line, not the work: all six must still be registered.
    EXPECT_EQ(k->list_plugins().size(), 6u);
    EXPECT_EQ(sink->text.find("All plugins registered"), std::string::npos);
}

TEST(BootstrapDeathTest, FailuresEndTheProcess) {
    // In this style the child starts the test program afresh and runs this test again up to the
    // EXPECT_EXIT, instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        int code;
        const char* text;
    } cases[] = {
        {"home is a file", 1, "Failed to initialize kernel: Database: "},
        {"duplicate id", 1, "Failed to initialize kernel: Plugin 'plugin-llm': "},
        {"plugin cannot be built", 101, "Failed to create HTTP client: no TLS"},
    };
    for (const auto& c : cases) {
        TestHome home;
        auto entries = stub_entries();
        if (std::string_view(c.name) == "home is a file") {
            // With a plain file where the home folder was, the data folder cannot be created below
            // it, so opening the database fails.
            fs::remove_all(home.home());
            vx::testing::write_file(home.home(), "not a folder");
        } else if (std::string_view(c.name) == "duplicate id") {
            // The first entry is registered twice, so the second "plugin-llm" meets an id already
            // taken.
            entries.push_back(entries.front());
        } else {
            entries[0].make = [](const Kernel&) -> std::expected<PluginHandle, std::string> {
                return std::unexpected(std::string("Failed to create HTTP client: no TLS"));
            };
        }
        // EXPECT_EXIT compares the text with the child's stderr, so the log is sent there inside
        // the statement. That install happens in the child and leaves this process's logger alone.
        EXPECT_EXIT(
            {
                vx::log::install(vx::log::Filter::parse("vexlume=debug"), vx::log::stderr_sink());
                vx::app::bootstrap_kernel_or_exit(entries);
            },
            testing::ExitedWithCode(c.code), testing::HasSubstr(c.text))
            << c.name;
    }
}
