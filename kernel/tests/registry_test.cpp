// The kernel handle: error texts, the lazy plugin registry with its load lock,
// the accessors and the event bus.
#include "vx/kernel/kernel.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/testing/log_capture.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

using namespace vx::kernel;
using namespace std::chrono_literals;

namespace {

// A plugin that counts its lifecycle calls; initialize can be slowed or failed.
class FakePlugin final : public Plugin {
public:
    // Ties the class to a kind: make_plugin_handle gives its handles this kind, and
    // as<FakePlugin>() returns the object only from a handle that carries it.
    static constexpr PluginKind kKind = PluginKind::Audio;
    // Atomic, because the kernel may call the plugin on one thread while the test reads the
    // counters or changes the flags on another.
    std::atomic<int> inits{0}, shutdowns{0};
    std::atomic<bool> fail_init{false}, fail_shutdown{false};
    // Not atomic, so it has to be set before a thread that loads the plugin is started.
    std::chrono::milliseconds init_delay{0};
    std::latch* shutdown_gate = nullptr;  // shutdown waits for it when set
    std::atomic<bool> in_shutdown{false};

    // Differs from the ids used for registration on purpose of the checks below: entries are found
    // by the id given to register_plugin, not by this one.
    std::string id() const override { return "fake-self"; }
    std::string name() const override { return "Fake"; }
    std::string description() const override { return "fake"; }
    // Counts before it sleeps, so a test can wait for inits to change and know that a load is
    // under way. Failed attempts are counted too.
    std::expected<void, KernelError> initialize() override {
        ++inits;
        std::this_thread::sleep_for(init_delay);
        if (fail_init) return std::unexpected(KernelError::model_not_found("weights.bin"));
        return {};
    }
    // Sets in_shutdown before waiting at the gate, which lets a test detect that the kernel is
    // inside this call. The flag is never cleared.
    std::expected<void, KernelError> shutdown() override {
        ++shutdowns;
        in_shutdown = true;
        if (shutdown_gate) shutdown_gate->wait();
        if (fail_shutdown) return std::unexpected(KernelError::internal("busy"));
        return {};
    }
};

// Registers a new plugin and returns the same object the kernel holds, so the test can steer it
// and read its counters afterwards.
std::shared_ptr<FakePlugin> add(Kernel& k, const std::string& id) {
    auto p = std::make_shared<FakePlugin>();
    EXPECT_TRUE(k.register_plugin(make_plugin_handle(p), id, "Name " + id, "Desc " + id));
    return p;
}

std::optional<PluginInfo> info(const Kernel& k, const std::string& id) {
    for (auto& i : k.list_plugins())
        if (i.id == id) return i;
    return std::nullopt;
}

}  // namespace

// Most kinds put a fixed prefix before the text. JSON errors are shown as they are, and an I/O
// error takes its text from the error code.
TEST(KernelError, DisplayTexts) {
    struct Case {
        KernelError error;
        std::string text;
    } cases[] = {
        {KernelError::plugin("plugin-llm", "Already registered"), "Plugin 'plugin-llm': Already registered"},
        {KernelError::config("x"), "Configuration: x"},
        {KernelError::database("x"), "Database: x"},
        {KernelError::event("x"), "Event bus: x"},
        {KernelError::invalid_parameter("x"), "Invalid parameter: x"},
        {KernelError::model_not_found("x"), "Model not found: x"},
        {KernelError::inference_failed("x"), "Model inference failed: x"},
        {KernelError::io_error(std::make_error_code(std::errc::no_such_file_or_directory)),
         "IO error: No such file or directory"},
        {KernelError::json("unexpected end at line 1 column 2"), "unexpected end at line 1 column 2"},
        {KernelError::internal("x"), "Internal: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(Registry, RegisterRecordsGivenTextsNotLoaded) {
    vx::testing::LogCapture log;
    Kernel k;
    auto p = add(k, "p1");
    auto i = info(k, "p1");
    ASSERT_TRUE(i);
    // The name and description are those passed to register_plugin, not the plugin's own "Fake"
    // and "fake". The version is set neither by FakePlugin nor by add, so 0.1.0 is a default.
    EXPECT_EQ(*i, (PluginInfo{"p1", "Name p1", "0.1.0", "Desc p1", false}));
    EXPECT_EQ(p->inits, 0);
    EXPECT_TRUE(log.contains(fmt::format(msg::kPluginRegistered, "p1")));

    // A second registration under the same id is refused and changes nothing: the count, the texts
    // and the object stay those of the first.
    auto again = k.register_plugin(make_plugin_handle(std::make_shared<FakePlugin>()), "p1", "Other", "Other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Plugin 'p1': Already registered");
    EXPECT_EQ(k.list_plugins().size(), 1u);
    EXPECT_EQ(info(k, "p1")->name, "Name p1");
    EXPECT_EQ(k.get_plugin("p1")->plugin(), p);  // the first object stays
}

TEST(Registry, HandleKindIsChecked) {
    Kernel k;
    auto p = add(k, "p");
    auto h = k.get_plugin("p");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind(), PluginKind::Audio);
    EXPECT_EQ(h->as<FakePlugin>(), p);
    // The object really is a FakePlugin, but the handle says Llm. The cast goes by the kind in the
    // handle and gives null instead of the object.
    PluginHandle wrong(PluginKind::Llm, p);
    EXPECT_EQ(wrong.as<FakePlugin>(), nullptr);
}

// Follows one plugin through a failed load, a retry, a repeated call, an unload and a new load. A
// failure leaves it unloaded and is not remembered, so the next call tries again.
TEST(Registry, EnsureLoadedLifecycle) {
    vx::testing::LogCapture log;
    Kernel k;
    auto unknown = k.ensure_plugin_loaded("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "Plugin 'nope': not registered");

    auto p = add(k, "p");
    p->fail_init = true;
    auto failed = k.ensure_plugin_loaded("p");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), KernelError::model_not_found("weights.bin"));  // unchanged
    EXPECT_FALSE(info(k, "p")->loaded);
    EXPECT_FALSE(log.contains(fmt::format(msg::kPluginLoaded, "p")));

    p->fail_init = false;
    ASSERT_TRUE(k.ensure_plugin_loaded("p"));  // retried
    // One failed attempt and one successful one; the further call below finds the plugin loaded
    // and leaves the count at 2.
    EXPECT_EQ(p->inits, 2);
    EXPECT_TRUE(info(k, "p")->loaded);
    EXPECT_TRUE(log.contains(fmt::format(msg::kPluginLoaded, "p")));
    ASSERT_TRUE(k.ensure_plugin_loaded("p"));
    EXPECT_EQ(p->inits, 2);

    ASSERT_TRUE(k.unload_plugin("p"));
    EXPECT_EQ(p->shutdowns, 1);
    EXPECT_FALSE(info(k, "p")->loaded);
    EXPECT_TRUE(k.get_plugin("p"));  // stays registered
    ASSERT_TRUE(k.ensure_plugin_loaded("p"));
    EXPECT_EQ(p->inits, 3);
}

TEST(Registry, UnloadCases) {
    vx::testing::LogCapture log;
    Kernel k;
    // Unloading an unknown id succeeds and is even logged, whereas loading one is an error.
    ASSERT_TRUE(k.unload_plugin("ghost"));
    EXPECT_TRUE(log.contains(fmt::format(msg::kPluginUnloaded, "ghost")));

    auto p = add(k, "p");
    ASSERT_TRUE(k.unload_plugin("p"));  // never loaded: shutdown still runs
    EXPECT_EQ(p->shutdowns, 1);

    ASSERT_TRUE(k.ensure_plugin_loaded("p"));
    p->fail_shutdown = true;
    auto r = k.unload_plugin("p");
    ASSERT_FALSE(r);
    // The plugin's own error is wrapped: its full display text becomes the message of a plugin
    // error that names the id.
    EXPECT_EQ(r.error().display(), "Plugin 'p': Internal: busy");
    // A failed shutdown keeps the plugin marked as loaded, so a later ensure_plugin_loaded would
    // not initialise it a second time.
    EXPECT_TRUE(info(k, "p")->loaded);
}

TEST(Registry, ConcurrentFirstUseInitialisesOnce) {
    Kernel k;
    auto p = add(k, "p");
    // Keeps the first load running long enough for the other thread to arrive during it.
    p->init_delay = 100ms;
    // Releases both threads together, so that neither has finished loading before the other
    // starts.
    std::latch start(2);
    std::atomic<int> ok{0};
    auto use = [&] {
        start.arrive_and_wait();
        if (k.ensure_plugin_loaded("p")) ++ok;
    };
    std::thread a(use), b(use);
    a.join();
    b.join();
    // The thread that did not initialise must also report success, having waited for the other's
    // load or found it done.
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(p->inits, 1);
}

TEST(Registry, LoadedPluginDoesNotWaitForAnotherLoad) {
    Kernel k;
    auto fast = add(k, "fast");
    auto slow = add(k, "slow");
    // Loaded in advance, so that the later call finds it ready and has no reason to wait for the
    // load lock.
    ASSERT_TRUE(k.ensure_plugin_loaded("fast"));
    slow->init_delay = 300ms;
    std::thread loader([&] { (void)k.ensure_plugin_loaded("slow"); });
    while (slow->inits == 0) std::this_thread::yield();
    // While "slow" holds the load lock, readers and a loaded plugin go through.
    EXPECT_TRUE(k.ensure_plugin_loaded("fast"));
    EXPECT_TRUE(k.get_plugin("slow"));
    // Still false, because the flag is set only after initialize has returned. The checks since
    // the wait have to finish within the 300 ms delay.
    EXPECT_FALSE(info(k, "slow")->loaded);
    loader.join();
    EXPECT_TRUE(info(k, "slow")->loaded);
}

TEST(Registry, AccessorsWaitForShutdown) {
    vx::testing::TestHome home;
    Kernel k;
    // Before init there is no database handle, and an unknown key gives nullopt; neither is an
    // error.
    EXPECT_FALSE(k.db());
    EXPECT_EQ(k.config_value("no.such.key"), std::nullopt);
    auto p = add(k, "p");
    std::latch gate(1);
    // Holds the plugin inside shutdown until the test opens the gate, which fixes the moment at
    // which the reader is started.
    p->shutdown_gate = &gate;
    std::thread unloader([&] { (void)k.unload_plugin("p"); });
    while (!p->in_shutdown) std::this_thread::yield();
    std::atomic<bool> read_done{false};
    std::atomic<pid_t> reader_tid{0};
    std::thread reader([&] {
        // Published before the read, so the main thread knows which thread to examine for being
        // blocked in a lock.
        reader_tid = gettid();
        (void)k.config_value("db.path");
        read_done = true;
    });
    // The core write lock is held across shutdown: the reader ends up asleep on it.
    EXPECT_TRUE(vx::testing::wait_until([&] {
        return read_done || (reader_tid && vx::testing::blocked_in_lock(reader_tid));
    }));
    // The wait above also ends when the read gets through, so this check tells the two outcomes
    // apart.
    EXPECT_FALSE(read_done);
    // Has to come before the joins: the unloader waits for the gate and the reader waits for the
    // unloader.
    gate.count_down();
    unloader.join();
    reader.join();
    EXPECT_TRUE(read_done);
}

// Each init opens a new connection and puts it in place of the old one. A handle taken earlier
// keeps its own connection and can still write through it.
TEST(Kernel, SecondInitReplacesHandleOldCopiesKeepWorking) {
    vx::testing::TestHome home;
    Kernel k;
    ASSERT_TRUE(k.init());
    auto first = k.db();
    ASSERT_TRUE(k.init());
    auto second = k.db();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->same_connection(*second));
    EXPECT_TRUE(db_execute(*first, "INSERT INTO settings VALUES ('a', 'b')"));
}

TEST(Kernel, CopiesShareOneCore) {
    vx::testing::TestHome home;
    Kernel k;
    Kernel copy = k;
    // Initialised through the copy and checked through the original, which shows that both refer
    // to the same state.
    ASSERT_TRUE(copy.init());
    EXPECT_TRUE(k.db());
    auto weak = k.weak();
    ASSERT_TRUE(weak.lock());
    EXPECT_TRUE(weak.lock()->same_kernel(k));
}

// The weak reference outlives the only kernel handle; lock then gives an empty result instead of
// reviving it.
TEST(Kernel, WeakReferenceDoesNotKeepKernelAlive) {
    WeakKernel weak;
    {
        Kernel k;
        weak = k.weak();
    }
    EXPECT_FALSE(weak.lock());
}

// Handlers run in the order they were subscribed, and subscribing the same one twice makes it run
// twice. Named events are kept apart by name, so Progress, "render" and "other" make three kinds.
TEST(EventBus, HandlersPerKindInSubscriptionOrder) {
    Kernel k;
    std::vector<int> calls;
    auto h1 = [&](const BusEvent&) { calls.push_back(1); };
    auto h2 = [&](const BusEvent&) { calls.push_back(2); };
    k.subscribe({KernelEvent::Kind::Progress}, h1);
    k.subscribe({KernelEvent::Kind::Progress}, h2);
    k.subscribe({KernelEvent::Kind::Progress}, h1);  // stored twice
    k.subscribe(KernelEvent::named("render"), h2);
    k.subscribe(KernelEvent::named("render"), h1);
    k.subscribe(KernelEvent::named("other"), h1);

    auto bus = k.event_bus();
    EXPECT_EQ(bus.kinds().size(), 3u);
    BusEvent ev{{KernelEvent::Kind::Progress}, vx::Json::object()};
    // The test calls the handlers itself; asking the bus for them only returns the list.
    for (auto& h : bus.handlers({KernelEvent::Kind::Progress})) h(ev);
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));
    calls.clear();
    for (auto& h : bus.handlers(KernelEvent::named("render"))) h(ev);
    EXPECT_EQ(calls, (std::vector<int>{2, 1}));
    EXPECT_EQ(bus.handlers(KernelEvent::named("other")).size(), 1u);
    // A kind without subscribers gives an empty list, so callers can loop over it without a check.
    EXPECT_TRUE(bus.handlers({KernelEvent::Kind::TaskCompleted}).empty());
}
