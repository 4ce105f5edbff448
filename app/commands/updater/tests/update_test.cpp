// The update sequence in-process: a build without an endpoint, the check
// and pending_update, the close hook in each state, the install at close
// that fails and exits, and a signed archive swapped into a temporary
// installation folder followed by the restart hook.
#include "vx/update/update.h"

#include "vx/archive/testing/zip_fixture.h"
#include "vx/http_standin/server.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/update/update_messages.h"
#include "vx/updater/testing/signing.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

namespace vx::app::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using archive::testing::Entry;

// Bytes gzip cannot shrink, so the package arrives in many chunks, behind
// the ELF header of a program of this machine (the updater checks it).
std::string exe_bytes() {
    std::string s(300000, '\0');
    uint32_t x = 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return s.replace(0, 64, vx::testing::read_file("/bin/true").substr(0, 64));
}

class Update : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset();
        auto s = http_standin::Server::start(Json{{"routes", Json::array()}});
        ASSERT_TRUE(s);
        server_ = std::move(*s);
        key_ = vx::testing::make_key(home_.root(), "k");
        ::setenv("VEXLUME_UPDATE_ENDPOINT", server_->url("/download/latest.json").c_str(), 1);
        ::setenv("VEXLUME_UPDATE_PUBKEY", key_.pub_b64.c_str(), 1);
        install_dir_ = home_.root() / "apps" / "vexlume";
        vx::testing::write_file(install_dir_ / "vexlume", "old");
        fs::permissions(install_dir_ / "vexlume", fs::perms(0755));
        Hooks h;
        h.exit = [this](int code) { exits_.push_back(code); };
        h.restart = [this] { ++restarts_; };
        h.wait = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
        h.install_dir = install_dir_;
        h.executable = "vexlume";
        set_hooks(h);
        listener_ = events().listen([this](const Event& e) {
            if (!e.name.starts_with("update://")) return;
            std::lock_guard lock(mutex_);
            events_.emplace_back(e.name, e.payload);
        });
    }
    void TearDown() override {
        events().unlisten(listener_);
        wait_background_idle(vx::testing::work_limit());
        ::unsetenv("VEXLUME_UPDATE_ENDPOINT");
        ::unsetenv("VEXLUME_UPDATE_PUBKEY");
        ::unsetenv("VEXLUME_UPDATED_TO");
        set_hooks(default_hooks());
        testing::reset();
    }
    // Publishes `version` (a signed tar.gz) or nothing (204).
    void publish(std::optional<std::string> version, Json manifest_extra = Json::object(), Json pkg_extra = Json::object()) {
        Json routes = Json::array();
        if (!version) {
            routes.push_back({{"path", "/download/latest.json"}, {"status", 204}});
        } else {
            const fs::path pkg = home_.root() / "pkg.tgz";
            vx::testing::write_file(pkg, archive::testing::make_tar_gz(
                                             {{"vexlume", exe_bytes(), Entry::Type::file, 0755}}));
            Json m = {{"version", *version},
                      {"platforms",
                       {{"linux-x86_64",
                         {{"url", server_->url("/pkg.tgz")},
                          {"signature", vx::testing::sign_file(pkg, "version:" + *version, key_)}}}}}};
            for (auto it = manifest_extra.begin(); it != manifest_extra.end(); ++it) m[it.key()] = it.value();
            routes.push_back({{"path", "/download/latest.json"}, {"body", m.dump()}});
            Json r = {{"path", "/pkg.tgz"}, {"file", pkg.string()}};
            for (auto it = pkg_extra.begin(); it != pkg_extra.end(); ++it) r[it.key()] = it.value();
            routes.push_back(r);
        }
        server_->set_script(Json{{"routes", routes}});
    }
    std::vector<std::pair<std::string, Json>> taken() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t count(std::string_view name) {
        size_t n = 0;
        for (auto& [e, p] : taken()) n += e == name;
        return n;
    }

    vx::testing::TestHome home_;
    vx::testing::SigningKey key_;
    std::unique_ptr<http_standin::Server> server_;
    fs::path install_dir_;
    std::vector<int> exits_;
    int restarts_ = 0;
    std::vector<std::chrono::milliseconds> waits_;
    uint64_t listener_ = 0;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(Update, WithoutConfigurationNothingStarts) {
    ::unsetenv("VEXLUME_UPDATE_ENDPOINT");
    ::unsetenv("VEXLUME_UPDATE_PUBKEY");
    EXPECT_TRUE(configured_updater().endpoint.empty());  // this build has no options
    for (auto* cmd : {&update_check, &update_install}) {
        auto r = (*cmd)({});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("更新未初始化：")) << r.error();
    }
    ::setenv("VEXLUME_UPDATE_ENDPOINT", "http://updates.example.com/download/latest.json", 1);
    EXPECT_TRUE(update_check({}).error().starts_with("更新未初始化：")) << update_check({}).error();
    EXPECT_EQ(restarts_, 0);
}

TEST_F(Update, ChecksFillPendingUpdateAndTheCloseHookFollowsIt) {
    // Before any check the window closes; so it does after a check that found nothing.
    EXPECT_FALSE(intercept_close_for_update({}));
    publish("0.2.0", {{"notes", nullptr}});
    auto info = update_check({});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (Json{{"version", "0.2.0"}, {"currentVersion", "0.1.7"}, {"notes", nullptr}, {"date", nullptr}}));
    publish(std::nullopt);
    EXPECT_TRUE(update_check({})->is_null());
    EXPECT_FALSE(intercept_close_for_update({}));

    // A failed check keeps the earlier hit; a close then takes over, and the
    // install at close (nothing newer by then) fails, waits 3 s and exits 0.
    publish("0.2.0");
    ASSERT_TRUE(update_check({}));
    server_->set_script(Json{{"routes", Json::array({{{"path", "/download/latest.json"}, {"status", 500}}})}});
    EXPECT_TRUE(update_check({}).error().starts_with("检查更新失败：")) << update_check({}).error();
    publish(std::nullopt);
    EXPECT_TRUE(intercept_close_for_update({}));
    EXPECT_TRUE(intercept_close_for_update({}));  // a second close during the install at close
    ASSERT_TRUE(vx::testing::wait_until([&] { return wait_background_idle(0ms); }));
    EXPECT_EQ(count(kClosingEvent), 1u);
    auto ev = taken();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), (std::pair<std::string, Json>{std::string(kClosingFailedEvent), Json(std::string(msg::kUpToDate))}));
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{3s}));
    EXPECT_EQ(exits_, (std::vector<int>{0}));
    // The install at close never clears the flag: a request is refused.
    EXPECT_EQ(update_install({}).error(), msg::kInstalling);
}

TEST_F(Update, InstallSwapsTheSignedArchiveAndRestarts) {
    publish("0.2.0", Json::object(), {{"no_length", true}, {"rate", 3000000}});
    ASSERT_TRUE(update_check({}));
    std::expected<Json, std::string> result;
    std::thread t([&] { result = update_install({}); });
    ASSERT_TRUE(vx::testing::wait_until([&] { return count(kProgressEvent) > 0; }));
    EXPECT_TRUE(intercept_close_for_update({}));  // refused while installing on request
    t.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(count(kClosingEvent), 0u);
    EXPECT_EQ(vx::testing::read_file(install_dir_ / "vexlume"), exe_bytes());
    uint64_t last = 0;
    for (auto& [e, p] : taken()) {
        if (e != kProgressEvent) continue;
        EXPECT_TRUE(p["total"].is_null());
        EXPECT_GT(p["downloaded"].get<uint64_t>(), last);
        last = p["downloaded"].get<uint64_t>();
    }
    EXPECT_GT(count(kProgressEvent), 1u);
    EXPECT_EQ(last, fs::file_size(home_.root() / "pkg.tgz"));
}

// The program an install restarts into repeats the command (as vxinvoke
// does) while the package held the same build: it refuses to install that
// release again instead of looping, and a later release still installs.
TEST_F(Update, ARestartIntoTheSameVersionDoesNotInstallAgain) {
    publish("0.2.0");
    ASSERT_TRUE(update_install({}));
    EXPECT_EQ(restarts_, 1);
    auto pkg_requests = [&] {
        size_t n = 0;
        for (const auto& r : server_->requests()) n += r["target"] == "/pkg.tgz";
        return n;
    };
    EXPECT_EQ(pkg_requests(), 1u);
    // The restarted program, still 0.1.7, runs update_install again.
    testing::reset();
    auto again = update_install({});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), fmt::format(msg::kInstallFailed, fmt::format(msg::kStillOld, "0.2.0", "0.1.7")));
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(pkg_requests(), 1u);
    publish("0.3.0");
    ASSERT_TRUE(update_install({}));
    EXPECT_EQ(restarts_, 2);
}

}  // namespace
}  // namespace vx::app::update
