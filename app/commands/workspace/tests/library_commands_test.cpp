// The project, recent-list and workspace commands through invoke(): the
// arguments as the front end sends them and the JSON replies it reads.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/json.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
using vx::Json;
using ::testing::MatchesRegex;

namespace {

struct LibraryCommands : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    void SetUp() override {
        ASSERT_TRUE(kernel.init());
        vx::app::restart_dispatcher(kernel);
    }
    void TearDown() override { vx::app::stop_dispatcher(); }
    std::string call(std::string_view command, const Json& args) {
        auto r = vx::app::invoke(command, args);
        return r ? vx::json::write(*r) : "err: " + r.error();
    }
};

TEST_F(LibraryCommands, ProjectsAndTheWorkspaceAnswerInTheirJsonForms) {
    const std::string root = call("get_workspace_path", Json::object());
    ASSERT_THAT(root, MatchesRegex("\".*/output\""));
    const std::string folder = vx::json::parse(root)->get<std::string>();

    const std::string ep = folder + "/ep1";
    EXPECT_EQ(call("studio_save_project", {{"path", ep}, {"doc", {{"version", 2}, {"tracks", Json::array()}}}}),
              vx::json::write(Json(ep + ".vxlproj")));
    EXPECT_EQ(call("studio_load_project", {{"path", ep}}), R"({"version":2,"tracks":[]})");
    EXPECT_THAT(call("studio_recent_projects", Json::object()),
                MatchesRegex(fmt::format(R"(\[\{{"path":"{}.vxlproj","name":"ep1","openedAt":[0-9]{{10}}\}}\])", ep)));

    EXPECT_THAT(call("workspace_list", {{"sub", nullptr}}),
                MatchesRegex(fmt::format(R"(\[\{{"name":"ep1.vxlproj","path":"{}.vxlproj","kind":"file",)"
                                         R"("file_type":"other","size":25,"modified":[0-9]+,"count":0\}}\])",
                                         ep)));
    EXPECT_EQ(call("workspace_scan_files", Json::object()), "[]");
    EXPECT_EQ(call("workspace_import", {{"sources", {ep + ".vxlproj"}}}), R"(["ep1.vxlproj"])");
    EXPECT_EQ(call("workspace_delete", {{"path", ep + ".vxlproj"}}), "null");
    EXPECT_EQ(call("studio_forget_project", {{"path", ep + ".vxlproj"}}), "[]");
    EXPECT_EQ(call("set_workspace_path", {{"path", "rel"}}), "err: 工作路径必须是绝对路径");
    EXPECT_EQ(call("set_workspace_path", {{"path", (home.root() / "lib").string()}}), "null");
    EXPECT_EQ(call("get_workspace_path", Json::object()), vx::json::write(Json((home.root() / "lib").string())));
}

}  // namespace
