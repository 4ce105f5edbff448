// The kernel bootstrap against a real database in a test home: registration
// order and log lines, the bus subscriptions, and the two ways it ends the
// process (kernel failure: exit 1; a plugin that cannot be built: exit 101).
#include "vx/shell/bootstrap.h"
#include "vx/shell/shell_messages.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/plugins/builtin.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace vx::kernel;
using vx::testing::TestHome;

namespace {

// Both lifecycle calls succeed at once, so a failure seen in these tests comes from the registrar
// or the kernel, not from a plugin.
struct StubPlugin final : Plugin {
    std::string id_;
    explicit StubPlugin(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::string name() const override { return id_; }
    std::string description() const override { return id_; }
    std::expected<void, KernelError> initialize() override { return {}; }
    std::expected<void, KernelError> shutdown() override { return {}; }
};

// Stand-ins registered under the built-in table's ids, names and descriptions;
// `duplicate` registers the first one again.
vx::app::PluginRegistrar stub_plugins(bool duplicate = false) {
    // Captures the flag by value because the returned registrar is called after this function has
    // ended.
    return [duplicate](Kernel& k) -> std::expected<void, vx::app::BootstrapError> {
        auto add = [&](const vx::plugins::BuiltinPlugin& p) -> std::expected<void, vx::app::BootstrapError> {
            // The kind, id, name and description come from the built-in table, so the kernel's log
            // and listing show the real entries although the stub reports its id for all its
            // texts.
            auto ok = k.register_plugin(PluginHandle(p.kind, std::make_shared<StubPlugin>(std::string(p.id))),
                                        std::string(p.id), std::string(p.name), std::string(p.description));
            // A refused registration is reported as Kind::Kernel, which leads to exit code 1, with
            // the kernel's own wording kept as the text.
            if (!ok) return std::unexpected(vx::app::BootstrapError{vx::app::BootstrapError::Kind::Kernel,
                                                                    ok.error().display()});
            return {};
        };
        // Stops at the first refusal, so the error returned is that of the entry that caused it.
        for (const auto& p : vx::plugins::kBuiltinPlugins)
            if (auto ok = add(p); !ok) return ok;
        // Runs after the whole table has been registered, so the kernel refuses this one for its
        // id alone.
        if (duplicate) return add(vx::plugins::kBuiltinPlugins.front());
        return {};
    };
}

}  // namespace

// Checks the log, the plugin listing, the database file and the event bus after one bootstrap with
// stubs.
TEST(Bootstrap, RegistersTheSixInOrderWithoutLoadingThem) {
    TestHome home;
    // Held in an optional so that capturing can be ended right after the bootstrap; the text is
    // copied out first, and the assertions below then work on a fixed log.
    auto capture = std::make_optional<vx::testing::LogCapture>(vx::log::Filter::parse("vexlume=debug,vexlume_kernel=debug"));
    auto k = vx::app::bootstrap_kernel(stub_plugins());
    const std::string log = capture->text();
    capture.reset();
    ASSERT_TRUE(k) << k.error().text;

    // Listed in the order of registration, which the log search below depends on; the listing
    // itself is compared as a sorted set.
    const std::vector<std::string> ids = {"plugin-llm",   "plugin-image",  "plugin-tts",
                                          "plugin-audio", "plugin-ffmpeg", "plugin-pipeline"};
    auto listed = k->list_plugins();
    std::vector<std::string> got;
    for (const auto& p : listed) {
        got.push_back(p.id);
        // Registration alone must not load a plugin.
        EXPECT_FALSE(p.loaded) << p.id;
    }
    std::sort(got.begin(), got.end());
    auto want = ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(k->db().has_value());
    EXPECT_TRUE(fs::exists(home.home() / ".vexlume" / "data.db"));

    // "Kernel initialized" first, then each registration in order, then the count.
    size_t at = log.find("Kernel initialized");
    ASSERT_NE(at, std::string::npos) << log;
    // Each search starts at the previous hit, so an id logged too early is not found from there
    // and the test fails. This checks order as well as presence.
    for (const auto& id : ids) {
        size_t next = log.find(id, at);
        ASSERT_NE(next, std::string::npos) << id << " after offset " << at << "\n" << log;
        at = next;
    }
    EXPECT_NE(log.find(fmt::format(vx::app::msg::kPluginsRegistered, 6), at), std::string::npos);
    // The bus handlers must not have logged an event during start-up.
    EXPECT_EQ(log.find("[event]"), std::string::npos);

    auto bus = k->event_bus();
    // Two kinds with one handler each: a subscription made twice would show up as a size of 2.
    EXPECT_EQ(bus.kinds().size(), 2u);
    EXPECT_EQ(bus.handlers(KernelEvent{KernelEvent::Kind::Progress, {}}).size(), 1u);
    EXPECT_EQ(bus.handlers(KernelEvent{KernelEvent::Kind::TaskCompleted, {}}).size(), 1u);
}

TEST(Bootstrap, NoCountLineWhenInfoIsOff) {
    TestHome home;
    // At "warn" the count line is filtered out, but the six registrations must still take place.
    auto capture = std::make_optional<vx::testing::LogCapture>(vx::log::Filter::parse("warn"));
    auto k = vx::app::bootstrap_kernel(stub_plugins());
    const std::string log = capture->text();
    capture.reset();
    ASSERT_TRUE(k) << k.error().text;
    EXPECT_EQ(k->list_plugins().size(), 6u);
    EXPECT_EQ(log.find("All plugins registered"), std::string::npos);
}

TEST(BootstrapDeathTest, FailuresEndTheProcess) {
    // The threadsafe style starts the test binary anew for each child instead of only forking. The
    // child runs this test from its beginning up to the matching EXPECT_EXIT, so the set-up in the
    // loop is repeated there.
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
    // Each case gets its own home, so a broken one cannot affect the next.
    for (const auto& c : cases) {
        TestHome home;
        vx::app::PluginRegistrar registrar = stub_plugins();
        if (std::string_view(c.name) == "home is a file") {
            // With a plain file in place of the home folder the database has nowhere to be
            // created, which makes the kernel itself fail.
            fs::remove_all(home.home());
            vx::testing::write_file(home.home(), "not a folder");
        } else if (std::string_view(c.name) == "duplicate id") {
            registrar = stub_plugins(true);
        } else {
            // Kind::Fatal takes the other way out, exit code 101, without registering a plugin.
            registrar = [](Kernel&) -> std::expected<void, vx::app::BootstrapError> {
                return std::unexpected(vx::app::BootstrapError{vx::app::BootstrapError::Kind::Fatal,
                                                               "Failed to create HTTP client: no TLS"});
            };
        }
        // The block runs in the child. EXPECT_EXIT matches the child's stderr, so the log is sent
        // there first; otherwise the expected text could not be found.
        EXPECT_EXIT(
            {
                vx::log::install(vx::log::Filter::parse("vexlume=debug"), vx::log::stderr_sink());
                vx::app::bootstrap_kernel_or_exit(registrar);
            },
            testing::ExitedWithCode(c.code), testing::HasSubstr(c.text))
            << c.name;
    }
}
