// The bundled workers and sample plugin into a data home, on real folders:
// where they are found beside the executable, which copies are replaced, and
// that the places are the ones the worker table runs them from.
#include "vx/shell/bundled.h"
#include "vx/flow/workers/run_context.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <chrono>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::testing::TestHome;

namespace {

void put(const fs::path& p, std::string_view text, fs::file_time_type when = fs::file_time_type::clock::now()) {
    fs::create_directories(p.parent_path());
    vx::testing::write_file(p, std::string(text));
    fs::last_write_time(p, when);
}

std::vector<std::string> names(const std::vector<vx::app::BundledItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

}  // namespace

TEST(Bundled, FoundBesideAnInstalledOrABuiltExecutable) {
    TestHome home;
    const fs::path data = home.root() / "data";
    // Installed: the workers beside the executable, the samples in samples/.
    const fs::path inst = home.root() / "inst";
    put(inst / "vexlume-flux-worker", "flux");
    put(inst / "samples" / "text-tools" / "plugin.json", "{}");
    auto items = vx::app::bundled_items(inst, data);
    EXPECT_EQ(names(items), (std::vector<std::string>{"vexlume-flux-worker", "text-tools"}));
    EXPECT_EQ(items[0].target, vx::app::flow::builtin_worker_exe(data, "flux"));
    EXPECT_EQ(items[1].target, data / "config" / "samples" / "text-tools");
    EXPECT_TRUE(items[1].folder);

    // A build tree: the engines' folder beside the executable's.
    const fs::path build = home.root() / "build";
    put(build / "workers" / "engines" / "vexlume-cosyvoice3-worker", "cv");
    items = vx::app::bundled_items(build / "app", data);
    ASSERT_EQ(names(items), std::vector<std::string>{"vexlume-cosyvoice3-worker"});
    EXPECT_EQ(items[0].target, vx::app::flow::builtin_worker_exe(data, "cosyvoice3"));
}

TEST(Bundled, ReplacesOnlyMissingOrOlderCopies) {
    TestHome home;
    const fs::path src = home.root() / "src";
    const fs::path data = home.root() / "data";
    const auto now = fs::file_time_type::clock::now();
    auto item = [&](std::string name, bool folder = false) {
        return vx::app::BundledItem{name, src / name, data / name, folder};
    };
    for (const char* n : {"missing", "older", "newer", "linked", "same"}) put(src / n, std::string("new ") + n, now - 1h);
    put(data / "older", "old", now - 2h);
    put(data / "newer", "mine", now);
    put(data / "same", "new same", now - 1h);
    fs::create_symlink(home.root() / "elsewhere", data / "linked");
    fs::permissions(src / "missing", fs::perms::owner_all);
    // The sample folder: one file older than the bundled one.
    put(src / "plugin" / "plugin.json", "{\"v\":2}", now - 1h);
    put(src / "plugin" / "lib" / "count.py", "print()", now - 1h);
    put(data / "plugin" / "plugin.json", "{\"v\":1}", now - 2h);
    put(data / "plugin" / "lib" / "count.py", "print()", now - 1h);
    for (const fs::path& dir : {src / "plugin", src / "plugin" / "lib"}) fs::permissions(dir, fs::perms(0755));

    auto done = vx::app::install_bundled(
        {item("missing"), item("older"), item("newer"), item("linked"), item("same"), item("plugin", true)});
    EXPECT_EQ(done.installed, (std::vector<std::string>{"missing", "older", "plugin"}));
    EXPECT_TRUE(done.failed.empty());
    EXPECT_EQ(vx::testing::read_file(data / "missing"), "new missing");
    EXPECT_NE(fs::status(data / "missing").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(vx::testing::read_file(data / "older"), "new older");
    EXPECT_EQ(vx::testing::read_file(data / "newer"), "mine");
    EXPECT_TRUE(fs::is_symlink(data / "linked"));
    EXPECT_EQ(vx::testing::read_file(data / "plugin" / "plugin.json"), "{\"v\":2}");
    EXPECT_EQ(vx::testing::read_file(data / "plugin" / "lib" / "count.py"), "print()");
    // The copied folders are the data home's kind: 0700 (the installation's are 0755).
    for (const fs::path& dir : {data / "plugin", data / "plugin" / "lib"})
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
    // Nothing is left under a hidden name, and a second pass has nothing to do.
    for (const auto& e : fs::directory_iterator(data)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    done = vx::app::install_bundled({item("missing"), item("older"), item("plugin", true)});
    EXPECT_TRUE(done.installed.empty());

    // A sample folder that lost a file is filled again.
    fs::remove(data / "plugin" / "lib" / "count.py");
    done = vx::app::install_bundled({item("plugin", true)});
    EXPECT_EQ(done.installed, std::vector<std::string>{"plugin"});
    EXPECT_TRUE(fs::exists(data / "plugin" / "lib" / "count.py"));
}

TEST(Bundled, AFailureNamesTheItemAndLeavesTheRest) {
    TestHome home;
    const fs::path src = home.root() / "src";
    put(src / "w", "w");
    put(home.root() / "blocker", "a file where a folder should be");
    auto done = vx::app::install_bundled({{"w", src / "w", home.root() / "blocker" / "w", false},
                                          {"w2", src / "w", home.root() / "ok" / "w", false}});
    ASSERT_EQ(done.failed.size(), 1u);
    EXPECT_TRUE(done.failed[0].starts_with("w: ")) << done.failed[0];
    EXPECT_EQ(done.installed, std::vector<std::string>{"w2"});
}
