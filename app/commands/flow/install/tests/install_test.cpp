// Plugin installs against a temporary data home and the in-process HTTP
// stand-in: the refusals, the shipped sample copied from the data home, the
// download with its resumes, digests, stalls and cancel, the zip table, and
// the mended faults (HTTP code without a digest, planted links, staging).
#include "vx/flow/install/install.h"

#include "vx/archive/testing/zip_fixture.h"
#include "vx/file.h"
#include "vx/flow/downloads/sha256.h"
#include "vx/flow/install/install_messages.h"
#include "vx/http_standin/server.h"
#include "vx/paths.h"
#include "vx/record.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vx::app::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::PluginInstallProgress;
using records::RegistryPlugin;
using archive::testing::Entry;
using archive::testing::RawEntry;

// Drives plugin installs end to end and compares the progress events and the files left on disk
// with what is expected. The fixture listens for plugin events and gathers them under a mutex.
// run() calls the install task directly and returns its events, while the refusal, sample and
// cancel tests go through the request functions and poll until the background work ends. serve()
// swaps what a URL answers, so one test can change the server between two runs. Files persist
// within a test, which the resume cases build on and the others clear away.
constexpr std::string_view kManifest = R"({"name":"demo","runtime":{"command":["/usr/bin/python3","w.py"]},)"
                                       R"("nodes":[{"capability":"go","title":"Go"}]})";

// value() throws if hashing fails, so a test stops there instead of comparing against an empty
// digest.
std::string sha(std::string_view bytes) {
    downloads::Sha256 h;
    h.update(bytes);
    return h.finish().value();
}

// The cast matters: passing a negative char to toupper is undefined behaviour. An upper-case
// digest shows that the digest check ignores letter case.
std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class Installs : public ::testing::Test {
protected:
    // home_ is a member, so it already exists here and the served folder can be made inside it.
    // The server starts without routes; serve() adds them.
    void SetUp() override {
        paths::testing::reset();
        fs::create_directories(home_.root() / "srv");
        // Events may arrive from a background install while the test polls taken(), hence the
        // lock. value() throws on a payload that does not parse, so a malformed event cannot pass
        // unnoticed.
        listener_ = events().listen([this](const Event& e) {
            if (e.name != kPluginEvent) return;
            std::lock_guard lock(mutex_);
            events_.push_back(vx::from_json_value<PluginInstallProgress>(e.payload).value());
        });
        params_ = default_install_params();
        // Without a minimum interval even a short download reports progress, which the count of at
        // least five events in the HTTP package test relies on.
        params_.progress_interval = 0ms;
        auto s = http_standin::Server::start(Json{{"routes", Json::array()}});
        // A fatal failure in SetUp makes gtest skip the test body, so no test uses a null server_.
        ASSERT_TRUE(s);
        server_ = std::move(*s);
    }
    // The listener captures this, so it has to go before the fixture is destroyed.
    void TearDown() override {
        events().unlisten(listener_);
        paths::testing::reset();
    }

    // Serves `bytes` at /<name> with the route's extra switches, in place of
    // what was served there before.
    std::string serve(const std::string& name, const std::string& bytes, Json extra = Json::object()) {
        const fs::path p = home_.root() / "srv" / name;
        EXPECT_TRUE(write_file(p, bytes));
        Json r = {{"path", "/" + name}, {"file", p.string()}};
        // Extras are merged last and would win over "path" and "file" if they used those keys.
        for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
        // The old route for the same path is dropped, so serving p.zip twice leaves one p.zip
        // route, the newer. Routes for other paths stay. The script is handed over as a whole
        // list, which is why routes_ keeps them all.
        Json routes = Json::array();
        for (const auto& old : routes_)
            if (old["path"] != r["path"]) routes.push_back(old);
        routes.push_back(r);
        routes_ = std::move(routes);
        server_->set_script(Json{{"routes", routes_}});
        return server_->url("/" + name);
    }
    RegistryPlugin http_entry(const std::string& url, std::optional<std::string> digest, std::string name = "demo") {
        return RegistryPlugin{name, "Demo", "", "1.0", url, std::move(digest)};
    }
    // Runs the task to its end and returns its events.
    std::vector<PluginInstallProgress> run(const RegistryPlugin& e,
                                           std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
        // Drops the events of earlier runs, so the result belongs to this run alone.
        clear();
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        auto table = std::make_shared<DownloadTable>();
        // start_plugin_install is bypassed here, so the table entry it would have made is set by
        // hand. The check after the call proves that the task removes its own entry, whether it
        // ended in success or in an error.
        table->running[e.name] = cancel;
        install_plugin_task({}, e, plugins_dir() / e.name, cancel, table, e.name, params_);
        EXPECT_TRUE(table->running.empty());
        return taken();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Returns a copy made under the lock, so callers can inspect it while more events arrive.
    std::vector<PluginInstallProgress> taken() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Progress events are left out because their number depends on timing; the remaining phases
    // come in a fixed order that can be compared exactly.
    static std::vector<std::string> phases(const std::vector<PluginInstallProgress>& ev) {
        std::vector<std::string> out;
        for (const auto& e : ev)
            if (e.phase != "progress") out.push_back(e.phase);
        return out;
    }
    // The two placeholders keep apart a run that sent nothing and a last event that carried no
    // message.
    static std::string last_message(const std::vector<PluginInstallProgress>& ev) {
        return ev.empty() ? "<no event>" : ev.back().message.value_or("<none>");
    }
    fs::path zip_path(const std::string& name = "demo") const {
        return downloads_dir() / fmt::format("vexlume-plugin-{}.zip", name);
    }
    // Appends with += because / would add a folder level and replace_extension would drop ".zip".
    // For "demo" the name is vexlume-plugin-demo.zip.part.
    fs::path part_path(const std::string& name = "demo") const {
        fs::path p = zip_path(name);
        p += ".part";
        return p;
    }
    // A missing folder counts as empty, since an install refused early may never create it.
    bool staging_empty() const {
        std::error_code ec;
        return !fs::exists(staging_dir(), ec) || fs::is_empty(staging_dir(), ec);
    }
    // The parent folders must exist first: a recursive fs::copy creates the target folder itself
    // but not its parents.
    void copy_sample() const {
        fs::create_directories(home_.data_home() / "config/samples");
        fs::copy(fs::path(VX_SAMPLE_DIR) / "text-tools", home_.data_home() / "config/samples/text-tools",
                 fs::copy_options::recursive);
    }

    // Declared before server_ and so destroyed after it: the served files outlive the server that
    // reads them.
    testing::TestHome home_;
    std::unique_ptr<http_standin::Server> server_;
    Json routes_ = Json::array();
    InstallParams params_;
    uint64_t listener_ = 0;
    // Guards events_.
    std::mutex mutex_;
    std::vector<PluginInstallProgress> events_;
};

TEST(PluginName, Validity) {
    // Outer blanks are accepted, and "..a" passes because only the exact names "." and ".." are
    // refused.
    for (auto n : {"text-tools", " text-tools ", "a.b", "..a"}) EXPECT_TRUE(valid_plugin_name(n)) << n;
    // Separators and the colon are refused wherever they stand. The last name is an ideographic
    // space, which counts as blank just like ASCII spaces.
    for (auto n : {"a/b", "a\\b", "x:y", ".", "..", "", "   ", "\u3000"}) EXPECT_FALSE(valid_plugin_name(n)) << n;
}

TEST_F(Installs, RequestsAreRefusedInOrderBeforeAnythingStarts) {
    // Each entry gets past the checks before the one it is meant to trip. "bad/name" is listed so
    // that the registry lookup cannot refuse it first, and the digest of two spaces shows that a
    // blank digest counts as none.
    const std::vector<RegistryPlugin> registry = {
        {"bad/name", "", "", "", "config/x", std::nullopt},
        {"nodigest", "", "", "", "http://127.0.0.1:1/p.zip", std::string("  ")},
        {"present", "", "", "", "config/x", std::nullopt},
        {"linked", "", "", "", "config/x", std::nullopt},
        {"busy", "", "", "", "config/x", std::nullopt},
    };
    fs::create_directories(plugins_dir() / "present");
    // The link's target does not exist, so a check that follows links would call the name free.
    // The expected refusal needs a check of the link itself.
    fs::create_symlink(home_.root() / "nowhere", plugins_dir() / "linked");
    auto table = std::make_shared<DownloadTable>();
    table->running["busy"] = std::make_shared<std::atomic<bool>>(false);
    // The not-in-registry message repeats the request with its blanks, while " busy" is trimmed
    // before it is looked up and reported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" nope ", fmt::format(msg::kNotInRegistry, " nope ", " nope ")},
        {"bad/name", fmt::format(msg::kBadName, "bad/name")},
        {"nodigest", fmt::format(msg::kNoDigest, "nodigest")},
        {"present", fmt::format(msg::kExists, "present")},
        {"linked", fmt::format(msg::kExists, "linked")},
        {" busy", fmt::format(msg::kRunning, "busy")},
    };
    for (const auto& [name, text] : cases) {
        auto r = start_plugin_install({}, table, registry, name, params_);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), text);
    }
    // Only the "busy" entry set above remains: a refused request reserves nothing and sends no
    // event.
    EXPECT_EQ(table->running.size(), 1u);
    EXPECT_TRUE(taken().empty());
}

TEST_F(Installs, TheShippedSampleInstallsOnceFromTheDataHome) {
    copy_sample();
    PluginInstalls installs;
    // Another install runs meanwhile: requests for other names still start.
    installs.table->running["other"] = std::make_shared<std::atomic<bool>>(false);
    auto r = flow_install_plugin({}, installs, " text-tools ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    ASSERT_TRUE(testing::wait_until([&] { return !taken().empty() && taken().back().phase == "done"; }));
    // "done" can be seen before the task has left the table, so this waits until "other" is the
    // only entry. The cancel at the end needs that to return false.
    ASSERT_TRUE(testing::wait_until([&] { return installs.table->running.size() == 1; }));
    EXPECT_EQ(phases(taken()), (std::vector<std::string>{"extracting", "done"}));
    // A local copy downloads nothing, so both byte counts stay 0.
    EXPECT_EQ(taken().back(), (PluginInstallProgress{"text-tools", "done", 0, 0, "安装完成"}));
    EXPECT_TRUE(fs::is_regular_file(plugins_dir() / "text-tools/plugin.json"));
    EXPECT_TRUE(fs::is_regular_file(plugins_dir() / "text-tools/count.py"));
    EXPECT_TRUE(staging_empty());
    auto again = flow_install_plugin({}, installs, "text-tools");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), fmt::format(msg::kExists, "text-tools"));
    EXPECT_FALSE(flow_cancel_plugin_install(installs, "text-tools"));
}

TEST_F(Installs, LocalSourcesCopyOrRollBack) {
    auto local = [&](const std::string& url) { return RegistryPlugin{"demo", "", "", "", url, std::nullopt}; };
    // A file is no folder: no "extracting".
    testing::write_file(home_.data_home() / "config/file", "x");
    // A relative source is resolved against the data home, and the error shows the resolved path.
    auto ev = run(local("config/file"));
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"error"}));
    EXPECT_EQ(last_message(ev), fmt::format(msg::kLocalNotDir, (home_.data_home() / "config/file").string()));
    // An empty source names no folder, never the data home itself.
    ev = run(local(""));
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"error"}));
    EXPECT_EQ(last_message(ev), fmt::format(msg::kLocalNotDir, ""));

    // A manifest whose name is blank is rolled back.
    const fs::path src = home_.root() / "src";
    testing::write_file(src / "plugin.json", R"({"name":"  ","runtime":{"command":["x"]}})");
    ev = run(local(src.string()));
    // "extracting" comes before the error because the manifest is read after the folder has been
    // copied.
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"extracting", "error"}));
    EXPECT_EQ(last_message(ev), fmt::format(msg::kManifestRefused, "插件清单缺少 name"));
    EXPECT_FALSE(fs::exists(plugins_dir() / "demo"));

    // A folder link back to an ancestor fails instead of filling the disk.
    testing::write_file(src / "plugin.json", kManifest);
    // The manifest is valid again, so the link is the one thing left that can make this copy fail.
    fs::create_directories(src / "sub");
    fs::create_directory_symlink(src, src / "sub/loop");
    ev = run(local(src.string()));
    EXPECT_EQ(last_message(ev), fmt::format(msg::kCopyFailed, (src / "sub/loop").string(), msg::kFolderLoop));
    EXPECT_TRUE(staging_empty());
    // Removes the link, not the folder it points to; the next copy needs the loop gone.
    fs::remove(src / "sub/loop");

    // A cancel does not stop a copy that succeeds; file links are followed.
    fs::create_symlink(src / "plugin.json", src / "sub/alias.json");
    // The flag is set before the task starts, so the copy runs with the cancel already requested.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    ev = run(local(src.string()), cancel);
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"extracting", "done"}));
    // symlink_status does not follow links, so this holds only if the alias arrived as a real file
    // with its own contents.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(plugins_dir() / "demo/sub/alias.json")));
}

TEST_F(Installs, HttpPackageIsCheckedUnpackedAndMovedIntoPlace) {
    // The package wraps its files in one top folder, which has to be stripped:
    // my-plugin/plugin.json ends up as demo/plugin.json.
    const std::string zip = archive::testing::make_zip(
        {{"my-plugin/", "", Entry::Type::folder}, {"my-plugin/plugin.json", std::string(kManifest)},
         {"my-plugin/w.py", std::string(200000, '#')}});
    const std::string url = serve("p.zip", zip, {{"rate", 2000000}});
    auto ev = run(http_entry(url, upper(sha(zip))));
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"start", "verifying", "extracting", "done"}));
    // The total is known before any bytes count as received, so "start" reports 0 of the full
    // size.
    EXPECT_EQ(ev.front(), (PluginInstallProgress{"demo", "start", 0, zip.size(), std::nullopt}));
    EXPECT_GE(ev.size(), 5u);  // progress between start and verifying
    EXPECT_EQ(read_file(plugins_dir() / "demo/plugin.json").value_or(""), kManifest);
    EXPECT_FALSE(fs::exists(plugins_dir() / "demo/my-plugin"));
    EXPECT_FALSE(fs::exists(zip_path()));
    EXPECT_FALSE(fs::exists(part_path()));
    // The mask drops bits such as setgid that a parent folder may pass on, leaving the owner-only
    // permissions to compare.
    EXPECT_EQ(fs::status(downloads_dir()).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_TRUE(staging_empty());
    EXPECT_EQ(server_->requests().back()["user_agent"], "vexlume/0.1.7");
}

TEST_F(Installs, DownloadsResumeRestartAndKeepTheirPart) {
    // Stored without compression, the archive is larger than 100000 bytes, so a cut at 30000 falls
    // inside it. Deflated, the repeated letter would shrink to far less than that.
    const std::string zip = archive::testing::make_zip({{"plugin.json", std::string(kManifest)},
                                                        {"data.bin", std::string(100000, 'd')}}, "store");
    const std::string digest = sha(zip);

    // A short body keeps its .part; the next attempt asks for the rest of the
    // file the .part began with.
    std::string url = serve("p.zip", zip, {{"close_after", 30000}, {"etag", "\"v1\""}});
    auto ev = run(http_entry(url, digest));
    EXPECT_EQ(last_message(ev), fmt::format(msg::kIncomplete, "demo", 30000, zip.size()));
    EXPECT_EQ(fs::file_size(part_path()), 30000u);
    serve("p.zip", zip, {{"etag", "\"v1\""}});
    ev = run(http_entry(url, digest));
    EXPECT_EQ(ev.front(), (PluginInstallProgress{"demo", "start", 30000, zip.size(), std::nullopt}));
    EXPECT_EQ(phases(ev).back(), "done");
    // The .part holds bytes 0 to 29999, so the request starts at 30000.
    EXPECT_EQ(server_->requests().back()["range"], "bytes=30000-");
    EXPECT_EQ(server_->requests().back()["if_range"], "\"v1\"");
    fs::remove_all(plugins_dir() / "demo");

    // The file changed on the server since: the server sends the new one
    // whole, which replaces the .part and is checked against its own digest.
    const std::string newer = archive::testing::make_zip({{"plugin.json", std::string(kManifest)},
                                                          {"data.bin", std::string(100000, 'e')}}, "store");
    serve("p.zip", zip, {{"close_after", 30000}, {"etag", "\"v1\""}});
    // The result is ignored: this run just leaves a 30000-byte .part tied to "v1".
    run(http_entry(url, digest));
    serve("p.zip", newer, {{"etag", "\"v2\""}});
    ev = run(http_entry(url, sha(newer)));
    EXPECT_EQ(ev.front(), (PluginInstallProgress{"demo", "start", 0, newer.size(), std::nullopt}));
    EXPECT_EQ(phases(ev).back(), "done") << last_message(ev);
    EXPECT_EQ(server_->requests().back()["if_range"], "\"v1\"");
    // A mix of old and new bytes would leave some 'd' in here.
    EXPECT_EQ(read_file(plugins_dir() / "demo/data.bin").value_or(""), std::string(100000, 'e'));
    fs::remove_all(plugins_dir() / "demo");

    // A 200 to a range starts again from zero; no length gives total 0.
    write_file(part_path(), "garbage").value();
    url = serve("full.zip", zip, {{"ignore_range", true}, {"no_length", true}});
    ev = run(http_entry(url, digest));
    EXPECT_EQ(ev.front(), (PluginInstallProgress{"demo", "start", 0, 0, std::nullopt}));
    EXPECT_EQ(phases(ev).back(), "done") << last_message(ev);
    fs::remove_all(plugins_dir() / "demo");

    // A .part that holds everything is finished from (the server says 416).
    write_file(part_path(), zip).value();
    ev = run(http_entry(serve("again.zip", zip), digest));
    EXPECT_EQ(phases(ev), (std::vector<std::string>{"start", "verifying", "extracting", "done"}));
    // Nothing is left to fetch, so "start" already reports the full size as received.
    EXPECT_EQ(ev.front(), (PluginInstallProgress{"demo", "start", zip.size(), zip.size(), std::nullopt}));
    fs::remove_all(plugins_dir() / "demo");

    // A digest with a space around it never matches, and the zip goes.
    ev = run(http_entry(url, " " + digest));
    EXPECT_EQ(last_message(ev), fmt::format(msg::kDigestMismatch, " " + digest, digest));
    EXPECT_FALSE(fs::exists(zip_path()));
    EXPECT_FALSE(fs::exists(plugins_dir() / "demo"));
}

TEST_F(Installs, StallsCancelsAndForeignRedirectsEndTheDownload) {
    const std::string zip = archive::testing::make_zip({{"plugin.json", std::string(kManifest)}});
    // Far below the server's pause of 5000 ms, so the client gives up first.
    params_.http.stall_limit = 300ms;
    auto ev = run(http_entry(serve("stall.zip", zip, {{"stall_after", 10}, {"stall_ms", 5000}}), sha(zip)));
    EXPECT_EQ(last_message(ev), fmt::format(msg::kStalled, "demo", 0));
    // The ten bytes received before the stall are kept for a later resume.
    EXPECT_EQ(fs::file_size(part_path()), 10u);

    ev = run(http_entry(serve("ftp.zip", zip, {{"redirect", "ftp://127.0.0.1/x.zip"}}), sha(zip)));
    EXPECT_TRUE(last_message(ev).starts_with("请求 ")) << last_message(ev);

    // A cancel during the wait for the headers ends the install at once.
    params_.http.stall_limit = 60s;
    PluginInstalls installs;
    const std::vector<RegistryPlugin> registry = {
        http_entry(serve("slow.zip", zip, {{"stall_before_headers_ms", 20000}}), sha(zip))};
    // This install does not go through run(), so earlier events must be cleared here.
    clear();
    ASSERT_TRUE(start_plugin_install({}, installs.table, registry, "demo", params_));
    // Waits until the server has the request, so that the cancel arrives during the wait for the
    // headers and not before the connection.
    ASSERT_TRUE(testing::wait_until([&] {
        for (const auto& r : server_->requests())
            if (r["target"] == "/slow.zip") return true;
        return false;
    }));
    EXPECT_FALSE(flow_cancel_plugin_install(installs, "other"));
    EXPECT_TRUE(flow_cancel_plugin_install(installs, "demo"));
    ASSERT_TRUE(testing::wait_until([&] { return installs.table->running.empty(); }));
    // The headers never came, so there is no "start" and no size: "cancelled" is the single event.
    EXPECT_EQ(taken(), (std::vector<PluginInstallProgress>{{"demo", "cancelled", 0, 0, "安装已取消"}}));
}

TEST_F(Installs, ZipTable) {
    const std::string m(kManifest);
    // message is matched as a prefix, since some errors end in text that varies. present lists
    // paths below the installed folder and is checked only when message is empty.
    struct Case {
        std::string label;
        std::string zip;
        std::string message;  // "" for done
        std::vector<std::string> present = {};
    };
    // Entry names are judged after normalising: "a/../b.txt" stays inside and becomes b.txt, while
    // "../evil.txt" climbs out and is refused. The NUL name needs its explicit length of 6, or the
    // string would end at "a". With two top folders none is stripped, so no manifest is found at
    // the root. One level at most is stripped: pkg/pkg/x.txt becomes pkg/x.txt.
    const std::vector<Case> cases = {
        {"parent", archive::testing::make_raw_zip({{"plugin.json", m}, {"../evil.txt", "x"}}),
         fmt::format(msg::kBadEntryPath, "../evil.txt")},
        {"root", archive::testing::make_raw_zip({{"plugin.json", m}, {"/abs.txt", "x"}}),
         fmt::format(msg::kBadEntryPath, "/abs.txt")},
        {"drive", archive::testing::make_raw_zip({{"plugin.json", m}, {"C:/x.txt", "x"}}),
         fmt::format(msg::kBadEntryPath, "C:/x.txt")},
        {"nul", archive::testing::make_raw_zip({{"plugin.json", m}, {std::string("a\0.txt", 6), "x"}}),
         fmt::format(msg::kBadEntryPath, std::string("a\0.txt", 6))},
        {"dots", archive::testing::make_raw_zip({{"plugin.json", m}, {"a/../b.txt", "b"}, {"./c.txt", "c"}}), "",
         {"b.txt", "c.txt"}},
        {"two tops", archive::testing::make_zip({{"a/plugin.json", m}, {"b/x.txt", "x"}}),
         std::string(msg::kNoManifest)},
        {"root manifest and a folder", archive::testing::make_zip({{"plugin.json", m}, {"lib/x.txt", "x"}}), "",
         {"lib/x.txt"}},
        {"same-named child", archive::testing::make_zip({{"pkg/pkg/x.txt", "x"}, {"pkg/plugin.json", m}}), "",
         {"pkg/x.txt", "plugin.json"}},
        {"bad json", archive::testing::make_zip({{"plugin.json", "{"}}), "plugin.json 解析失败（已回滚）："},
        {"encrypted", archive::testing::make_zip({{"plugin.json", m}}, "deflate", "pw"), "读取归档条目失败："},
        {"bad crc",
         archive::testing::damage_first_entry(archive::testing::make_raw_zip({{"lib.bin", "0123456789"}, {"plugin.json", m}}),
                                              archive::testing::Damage::crc),
         "读取归档条目失败：lib.bin"},
        {"declared 4 GiB",
         archive::testing::damage_first_entry(
             archive::testing::make_raw_zip({{"lib.bin", "0123456789"}, {"plugin.json", m}}, archive::testing::Method::deflate),
             archive::testing::Damage::size),
         "解压 "},  // refused by its directory as a bomb: "解压 <staging>/lib.bin 失败：解压比超过 …"
        // Last: its file is read after the loop.
        {"link", archive::testing::make_zip({{"plugin.json", m}, {"l", "/etc/passwd", Entry::Type::symlink}}), "",
         {"l"}},
    };
    for (const auto& c : cases) {
        // Clearing before each case rather than after it keeps the last case's files for the check
        // below the loop.
        fs::remove_all(plugins_dir());
        // The element's offset in the vector gives each case its own URL, from case0.zip on.
        const std::string url = serve(fmt::format("case{}.zip", &c - cases.data()), c.zip);
        // The digest is taken from the damaged bytes themselves, so a refusal comes from unpacking
        // and not from the digest check.
        auto ev = run(http_entry(url, sha(c.zip)));
        if (c.message.empty()) {
            EXPECT_EQ(phases(ev).back(), "done") << c.label << ": " << last_message(ev);
            for (const auto& p : c.present)
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(plugins_dir() / "demo" / p))) << c.label << p;
        } else {
            EXPECT_TRUE(last_message(ev).starts_with(c.message)) << c.label << ": " << last_message(ev);
            EXPECT_FALSE(fs::exists(plugins_dir() / "demo")) << c.label;
        }
        // Checked for both outcomes: a refused package must leave no half-unpacked folder and no
        // zip.
        EXPECT_TRUE(staging_empty()) << c.label;
        EXPECT_FALSE(fs::exists(zip_path())) << c.label;
    }
    EXPECT_FALSE(fs::exists(home_.data_home() / "evil.txt"));
    // The link entry became a regular file holding its target as text. Were it a real link, this
    // would read the system's file instead.
    EXPECT_EQ(read_file(plugins_dir() / "demo/l").value_or(""), "/etc/passwd");
}

TEST_F(Installs, CodeWithoutADigestPlantedLinksAndLeftoversAreHandled) {
    const std::string zip = archive::testing::make_zip({{"plugin.json", std::string(kManifest)}});
    const std::string url = serve("p.zip", zip);
    // The task itself refuses an HTTP source without a digest.
    auto ev = run(http_entry(url, std::nullopt));
    EXPECT_EQ(last_message(ev), fmt::format(msg::kNoDigest, "demo"));
    EXPECT_TRUE(server_->requests().empty());

    // A link planted at the .part name is not written through.
    const fs::path victim = home_.root() / "victim";
    write_file(victim, "precious").value();
    fs::create_directories(downloads_dir());
    fs::create_symlink(victim, part_path());
    ev = run(http_entry(url, sha(zip)));
    EXPECT_TRUE(last_message(ev).starts_with("打开断点文件 ")) << last_message(ev);
    EXPECT_EQ(read_file(victim).value_or(""), "precious");
    // Removes the link and leaves its target; the next run has to open this name as a real file.
    fs::remove(part_path());

    // Leftovers of a crashed install of this name are swept; others stay.
    fs::create_directories(staging_dir() / "demo.abc123/half");
    fs::create_directories(staging_dir() / "other.abc123");
    ev = run(http_entry(url, sha(zip)));
    EXPECT_EQ(phases(ev).back(), "done");
    EXPECT_FALSE(fs::exists(staging_dir() / "demo.abc123"));
    EXPECT_TRUE(fs::exists(staging_dir() / "other.abc123"));
}

}  // namespace
}  // namespace vx::app::install
