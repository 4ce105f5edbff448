// The tie between the page and the program: every command the front end
// calls (the keys of Commands in web/src/bridge/invoke.ts, through which all
// of its calls go) is a row of the command table, or a shell command the
// main window is granted.
#include "vx/dispatch/dispatch.h"
#include "vx/testing/test_home.h"
#include "vx/ui/acl.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The keys of `export interface Commands { … }`, one a line at its first
// indentation ("name:" or "\"plugin:…|…\":").
std::vector<std::string> page_commands(const std::string& source) {
    const auto begin = source.find("\nexport interface Commands {\n");
    if (begin == std::string::npos) return {};
    const auto end = source.find("\n}\n", begin);
    std::istringstream body(source.substr(begin, end - begin));
    const std::regex key(R"re(^  "?([A-Za-z0-9_:|]+)"?: )re");
    std::vector<std::string> out;
    std::smatch m;
    for (std::string line; std::getline(body, line);)
        if (std::regex_search(line, m, key)) out.push_back(m[1]);
    return out;
}

TEST(PageCommands, EveryCommandThePageCallsIsServed) {
    const auto names = page_commands(vx::testing::read_file(VX_WEB_SRC "/bridge/invoke.ts"));
    ASSERT_GT(names.size(), 10u) << "the Commands interface was not found";
    for (const auto& name : names) {
        if (name.starts_with("plugin:"))
            EXPECT_TRUE(vx::app::ui::acl_allows(name)) << name;
        else
            EXPECT_NE(vx::app::find_command(name), nullptr) << name << " is not a command of the table";
    }
}

}  // namespace
