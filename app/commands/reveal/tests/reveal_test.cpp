// reveal_in_folder against a private session bus with a stand-in file manager
// (it owns org.freedesktop.FileManager1 and records ShowItems), the fallback
// to a stand-in "xdg-open" on PATH, and the rejection when nothing starts.
#include "vx/reveal/reveal.h"
#include "vx/dispatch/invoke.h"
#include "vx/json.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using vx::Json;
using vx::testing::TestHome;

namespace {

// Sets an environment variable for the test's length.
struct EnvVar {
    std::string name;
    // Empty when the variable did not exist before, so the destructor unsets it instead of leaving
    // it set to an empty text.
    std::optional<std::string> saved;
    EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
        // The old value is copied before setenv runs, since the pointer from getenv need not
        // survive the change.
        if (const char* v = std::getenv(name.c_str())) saved = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvVar() {
        if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

// A bus daemon of our own (no service folders, so nothing is activated).
struct PrivateBus {
    vx::Process daemon;
    // Stays empty when the daemon did not start or gave no address line; the test that needs a bus
    // skips on that.
    std::string address;
    explicit PrivateBus(const fs::path& dir) {
        fs::path conf = dir / "bus.conf";
        vx::testing::write_file(conf, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                      "<busconfig><type>session</type><listen>unix:dir=" +
                                          dir.string() +
                                          "</listen><auth>EXTERNAL</auth>"
                                          "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        vx::ProcessOptions o;
        // The daemon prints its address on descriptor 1, where read_line below picks it up, and
        // --nofork keeps it in the process that was started.
        o.argv = {"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1", "--nopidfile"};
        auto p = vx::Process::start(std::move(o));
        if (!p) return;
        daemon = std::move(*p);
        auto line = daemon.read_line(vx::testing::work_deadline());
        if (line) address = *line;
    }
};

// Owns the file manager's name on the bus and records the URIs it is shown.
struct FakeFileManager {
    // A context of its own, run by the loop in `thread`, so incoming calls are served while the
    // test body is busy.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> shown;
    bool owned = false;

    explicit FakeFileManager(const std::string& address) {
        // GDBus delivers method calls to the context that is the thread default when the object is
        // registered. Without this push ShowItems would go to the default context, which no loop
        // runs here.
        g_main_context_push_thread_default(context);
        GError* err = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (bus) {
            static const char kXml[] =
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
                "</method></interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer self) {
                    auto* fm = static_cast<FakeFileManager*>(self);
                    GVariantIter* it = nullptr;
                    const char* startup = nullptr;
                    const char* uri = nullptr;
                    // The "as" part allocates an iterator that is freed below, while "&s" only
                    // borrows text from `params`; the URIs are therefore copied into `shown`.
                    g_variant_get(params, "(as&s)", &it, &startup);
                    // This handler runs on the loop thread while the test polls uris() from its
                    // own, so both take the mutex.
                    std::lock_guard lock(fm->mutex);
                    while (g_variant_iter_loop(it, "&s", &uri)) fm->shown.emplace_back(uri);
                    g_variant_iter_free(it);
                    // Null is the empty reply, matching a method declared without out arguments.
                    g_dbus_method_invocation_return_value(inv, nullptr);
                },
                nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            // The name is requested after the object is registered, so a client that sees the name
            // on the bus also finds ShowItems behind it.
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      &err);
            if (r) {
                guint32 code = 0;
                g_variant_get(r, "(u)", &code);
                // In the D-Bus protocol, reply 1 to RequestName means the caller is now the
                // primary owner; with another code, or no reply, `owned` stays false.
                owned = code == 1;
                g_variant_unref(r);
            }
        }
        g_clear_error(&err);
        g_main_context_pop_thread_default(context);
        // Started only after the constructor has popped the context: pushing it acquires it, and
        // one thread at a time can own a context.
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
    }
    ~FakeFileManager() {
        g_main_loop_quit(loop);
        g_main_context_wakeup(context);
        // The thread uses the loop and the context, so it must have ended before they are released
        // below.
        thread.join();
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
    // Returns a copy made under the lock, so the caller can compare it while the handler goes on
    // appending.
    std::vector<std::string> uris() {
        std::lock_guard lock(mutex);
        return shown;
    }
};

// A folder holding a stand-in "xdg-open" that writes its arguments to `log`.
fs::path fake_opener(const fs::path& dir, const fs::path& log) {
    fs::create_directories(dir);
    // The script writes one argument per line to a ".tmp" file and then renames it, so a test
    // waiting for `log` to exist never reads it half written.
    vx::testing::write_file(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + ".tmp'\nmv '" +
                                                  log.string() + ".tmp' '" + log.string() + "'\n");
    // Without the execute bit the script would not be started from PATH.
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    return dir;
}

}  // namespace

// A space is byte 0x20, so its two halves index '2' and '0' and give %20. The two Chinese
// characters take three UTF-8 bytes each, hence six escapes.
TEST(Reveal, FileUriIsPercentEncoded) {
    const struct {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/tmp/My Videos/out.mp4", "file:///tmp/My%20Videos/out.mp4"},
        {"/a/视频 1.mp4", "file:///a/%E8%A7%86%E9%A2%91%201.mp4"},
        {"/x/a#b?c%d'e\"f;$(g)", "file:///x/a%23b%3Fc%25d%27e%22f%3B%24%28g%29"},
        {"/keep/A-z_0.9~", "file:///keep/A-z_0.9~"},
    };
    for (const auto& c : cases) EXPECT_EQ(vx::app::reveal::file_uri(c.path), c.uri) << c.path;
}

TEST(Reveal, AsksTheFileManagerOverTheSessionBus) {
    TestHome home;
    PrivateBus bus(home.root());
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not available";
    // Declared after `bus`, so it is destroyed first and closes its connection before the daemon
    // object goes.
    FakeFileManager fm(bus.address);
    ASSERT_TRUE(fm.owned);
    EnvVar addr("DBUS_SESSION_BUS_ADDRESS", bus.address);
    // A stand-in opener proves the fallback is not taken.
    fs::path log = home.root() / "opened.txt";
    EnvVar path("PATH", fake_opener(home.root() / "bin", log).string() + ":/usr/bin:/bin");

    fs::path target = home.root() / "My Videos" / "out 1.mp4";  // need not exist
    // Going through invoke by name also covers the command's row and its "path" argument.
    auto r = vx::app::invoke("reveal_in_folder", Json{{"path", target.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
    // ShowItems is sent without waiting for a reply, so the command may return before the handler
    // has recorded the URI.
    ASSERT_TRUE(vx::testing::wait_until([&] { return !fm.uris().empty(); }));
    // Comparing the whole list also proves that the file was shown just once.
    EXPECT_EQ(fm.uris(), std::vector<std::string>{vx::app::reveal::file_uri(target)});
    EXPECT_THAT(fm.uris()[0], ::testing::HasSubstr("/My%20Videos/out%201.mp4"));
    EXPECT_FALSE(fs::exists(log));
}

TEST(Reveal, FallsBackToTheDefaultHandlerOfTheParentFolder) {
    TestHome home;
    // The address names a socket that does not exist, so connecting fails. Unsetting the variable
    // would not do: the lookup would then try the "bus" socket under XDG_RUNTIME_DIR and could
    // reach a real session.
    EnvVar addr("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
    fs::path log = home.root() / "opened.txt";
    EnvVar path("PATH", fake_opener(home.root() / "bin", log).string() + ":/usr/bin:/bin");

    fs::path target = home.root() / "out dir" / "clip.mp4";
    auto r = vx::app::reveal::reveal_in_folder(target.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
    // The handler runs detached, so its log can appear after the call has returned.
    ASSERT_TRUE(vx::testing::wait_until([&] { return fs::exists(log); }));
    // The opener gets the folder, not the clip: a URI ending in "/out%20dir", followed by the
    // newline that printf adds.
    EXPECT_EQ(vx::testing::read_file(log), vx::app::reveal::file_uri(target.parent_path()) + "\n");
}

TEST(Reveal, RejectsWhenNothingCanBeStarted) {
    TestHome home;
    EnvVar addr("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
    fs::create_directories(home.root() / "empty");
    // An empty folder as the whole PATH leaves no xdg-open to find, so the fallback fails as well.
    EnvVar path("PATH", (home.root() / "empty").string());
    auto r = vx::app::reveal::reveal_in_folder("/tmp/x.mp4");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("打开资源管理器失败: "));
    // A text longer than the bare prefix shows that a reason was filled in.
    EXPECT_GT(r.error().size(), std::string_view("打开资源管理器失败: ").size());
}
