// The session bus is marked disabled only where no bus can be had: an address
// given, a socket at $XDG_RUNTIME_DIR/bus or a dbus-launch that could start a
// bus each leave the environment as it is.
#include "vx/window/window.h"

#include "vx/testing/scoped_env.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Runs disable_unreachable_session_bus once per row, in a fresh home, and checks both its answer
// and the variable it may have set. The first row lacks every way to a bus. Each of the others
// adds a single thing that must stop the change, so a failing row names the check that broke. An
// empty address counts as given.
TEST(SessionBus, DisabledOnlyWhenNoBusCanBeHad) {
    struct Case {
        const char* name;
        std::optional<std::string> address;
        bool socket, launcher_on_path, launcher_in_fixed_dir;
        const char* want;  // the address afterwards, nullptr: still unset
    };
    const Case cases[] = {
        {"no bus at all", std::nullopt, false, false, false, "disabled:"},
        {"address given", "unix:path=/run/user/1/bus", false, false, false, "unix:path=/run/user/1/bus"},
        {"empty address", "", false, false, false, ""},
        {"user bus socket", std::nullopt, true, false, false, nullptr},
        {"dbus-launch on PATH", std::nullopt, false, true, false, nullptr},
        {"dbus-launch where libdbus looks", std::nullopt, false, false, true, nullptr},
    };
    for (const auto& c : cases) {
        vx::testing::TestHome home;
        const fs::path bin = home.root() / "bin", fixed = home.root() / "fixed";
        fs::create_directories(bin);
        fs::create_directories(fixed);
        // A plain file will do for the socket, since the function only asks whether the path
        // exists.
        if (c.socket) vx::testing::write_file(home.runtime_dir() / "bus", "");
        for (const auto& [wanted, dir] : {std::pair{c.launcher_on_path, bin}, {c.launcher_in_fixed_dir, fixed}})
            if (wanted) {
                vx::testing::write_file(dir / "dbus-launch", "#!/bin/sh\nexit 1\n");
                // The PATH search accepts only executable files, so the script needs the
                // permission. It is never run.
                fs::permissions(dir / "dbus-launch", fs::perms::owner_all);
            }
        // PATH holds just these two directories, so a dbus-launch installed on the machine cannot
        // change the result.
        vx::testing::ScopedEnv path("PATH", (home.root() / "none").string() + ":" + bin.string());
        vx::testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);

        // Passing the fixed directory replaces the default /usr/bin for the same reason.
        const bool set = vx::desktop::disable_unreachable_session_bus(fixed);
        const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_EQ(set, c.want && std::string(c.want) == "disabled:") << c.name;
        if (c.want)
            EXPECT_STREQ(now, c.want) << c.name;
        else
            EXPECT_EQ(now, nullptr) << c.name;
    }
}

}  // namespace
