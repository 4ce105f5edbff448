// The project, recent-list and workspace commands through invoke(): the
// arguments as the front end sends them and the JSON replies it reads.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/json.h"
#include "vx/testing/regex.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
using vx::Json;
using vx::testing::MatchesRegex;

namespace {

// Each test gets its own temporary home, an opened kernel and a dispatcher restarted on that
// kernel, so no state carries over between tests. The home is declared first, which makes it
// outlive the kernel when the fixture is destroyed.
struct LibraryCommands : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    void SetUp() override {
        ASSERT_TRUE(kernel.init());
        vx::app::restart_dispatcher(kernel);
    }
    // Runs even when SetUp fails its assertion, and before the members are destroyed, so the
    // dispatcher stops while the kernel still exists.
    void TearDown() override { vx::app::stop_dispatcher(); }
    // Flattens both outcomes into one text, so a single comparison covers reply and failure. A
    // JSON string reply keeps its quotes and so cannot be mistaken for an "err: " text.
    std::string call(std::string_view command, const Json& args) {
        auto r = vx::app::invoke(command, args);
        return r ? vx::json::write(*r) : "err: " + r.error();
    }
};

// The steps build on each other: the project saved first is the file that is then listed, scanned,
// imported, deleted and forgotten.
TEST_F(LibraryCommands, ProjectsAndTheWorkspaceAnswerInTheirJsonForms) {
    const std::string root = call("get_workspace_path", Json::object());
    ASSERT_THAT(root, MatchesRegex("\".*/output\""));
    // The reply is JSON text with quotes around the path; parsing it gives the bare path needed to
    // build others.
    const std::string folder = vx::json::parse(root)->get<std::string>();

    const std::string ep = folder + "/ep1";
    // The path is sent without an extension, and the reply names the file really written. Loading
    // takes the same short form.
    EXPECT_EQ(call("studio_save_project", {{"path", ep}, {"doc", {{"version", 2}, {"tracks", Json::array()}}}}),
              vx::json::write(Json(ep + ".vxlproj")));
    EXPECT_EQ(call("studio_load_project", {{"path", ep}}), R"({"version":2,"tracks":[]})");
    // fmt halves doubled braces before the pattern is used, so "[0-9]{{10}}" becomes "[0-9]{10}",
    // a time of ten digits.
    EXPECT_THAT(call("studio_recent_projects", Json::object()),
                MatchesRegex(fmt::format(R"(\[\{{"path":"{}.vxlproj","name":"ep1","openedAt":[0-9]{{10}}\}}\])", ep)));

    // The size of 25 is the byte length of {"version":2,"tracks":[]}, the document saved above.
    EXPECT_THAT(call("workspace_list", {{"sub", nullptr}}),
                MatchesRegex(fmt::format(R"(\[\{{"name":"ep1.vxlproj","path":"{}.vxlproj","kind":"file",)"
                                         R"("file_type":"other","size":25,"modified":[0-9]+,"count":0\}}\])",
                                         ep)));
    // The project file has type "other", so the media scan drops what the listing has just shown.
    EXPECT_EQ(call("workspace_scan_files", Json::object()), "[]");
    // The source already lies in the workspace's top level, so its name comes back and no numbered
    // copy is made.
    EXPECT_EQ(call("workspace_import", {{"sources", {ep + ".vxlproj"}}}), R"(["ep1.vxlproj"])");
    EXPECT_EQ(call("workspace_delete", {{"path", ep + ".vxlproj"}}), "null");
    EXPECT_EQ(call("studio_forget_project", {{"path", ep + ".vxlproj"}}), "[]");
    EXPECT_EQ(call("set_workspace_path", {{"path", "rel"}}), "err: 工作路径必须是绝对路径");
    // The folder does not exist yet; choosing it creates it. The next line compares with the
    // canonical path that was stored.
    EXPECT_EQ(call("set_workspace_path", {{"path", (home.root() / "lib").string()}}), "null");
    EXPECT_EQ(call("get_workspace_path", Json::object()), vx::json::write(Json((home.root() / "lib").string())));
}

TEST_F(LibraryCommands, ProjectsGeneratorsComponentsAndCleanUpThroughTheTable) {
    const std::string made = call("create_project", {{"request", {"ep"}}});
    ASSERT_THAT(made, MatchesRegex(R"(\{"id":"[0-9a-f-]{36}","title":"ep","status":"draft",.*)"));
    const std::string id = vx::json::parse(made)->at("id").get<std::string>();
    // One asset is sent as a positional array and one as a named object; the count of 2 shows that
    // both forms are read.
    EXPECT_EQ(call("project_save_assets",
                   {{"request", {{"projectId", id}, {"assets", Json::array({Json::array({"text", "t", ""}),
                                                         {{"assetType", "text"}, {"label", "u"}, {"filePath", ""}}})}}}}),
              "2");
    EXPECT_EQ(call("project_delete_asset", {{"projectId", id}, {"assetId", "x"}, {"deleteFile", nullptr}}),
              "err: 资产不存在");
    // Only the third position is set, and it arrives as script_text. The call after it reads the
    // project again to show that the change was kept.
    ASSERT_THAT(call("update_project", {{"request", {id, nullptr, "s", nullptr, nullptr, nullptr}}}),
                ::testing::HasSubstr(R"("script_text":"s")"));
    EXPECT_THAT(call("get_project", {{"projectId", id}}), ::testing::HasSubstr(R"("script_text":"s")"));
    EXPECT_EQ(call("delete_project", {{"projectId", id}}), "null");
    EXPECT_EQ(call("list_projects", Json::object()), "[]");
    EXPECT_EQ(call("project_scan_folder", {{"folderPath", (home.root() / "none").string()}}), "err: 所选路径不是文件夹");
    EXPECT_EQ(call("purge_dead_assets", Json::object()), R"({"repaired":0,"removed":0})");
    EXPECT_EQ(call("cleanup_cache", Json::object()), R"({"dirsRemoved":0,"filesRemoved":0,"bytesFreed":0})");

    // An unknown id is an error here, not a request to create; a null id creates the component.
    // Deleting an unknown id, further down, still succeeds.
    EXPECT_EQ(call("save_component", {{"request", {{"name", "c"}, {"html", "<b/>"}}}, {"componentId", "nope"}}),
              "err: 组件不存在");
    EXPECT_THAT(call("save_component", {{"request", {"c", nullptr, "<b/>"}}, {"componentId", nullptr}}),
                MatchesRegex(R"(\{"id":"[0-9a-f-]{36}","name":"c","description":null,"html":"<b/>",.*)"));
    EXPECT_THAT(call("list_components", Json::object()), MatchesRegex(R"(\[\{"id":.*"name":"c".*\}\])"));
    EXPECT_EQ(call("delete_component", {{"componentId", "nope"}}), "null");

    EXPECT_EQ(call("generator_publish", {{"name", " "}, {"doc", "{}"}}), "err: 生成器名字不能为空");
    // The name is stored without its outer blanks, which is also why a name of one blank is
    // refused above.
    const std::string gen = call("generator_publish", {{"name", " g "}, {"doc", "{}"}});
    ASSERT_THAT(gen, MatchesRegex(R"(\{"id":"[0-9a-f-]{36}","name":"g","doc":"\{\}",.*)"));
    const std::string gid = vx::json::parse(gen)->at("id").get<std::string>();
    EXPECT_EQ(call("generator_rename", {{"id", gid}, {"name", "h"}}), "null");
    EXPECT_EQ(call("generator_update", {{"id", gid}, {"doc", "[]"}}), "null");
    // The doc is kept as text, so it comes back as a quoted string and not as a JSON array. Rename
    // and update each changed their own field only.
    EXPECT_THAT(call("generator_list", Json::object()), ::testing::HasSubstr(R"("name":"h","doc":"[]")"));
    EXPECT_EQ(call("generator_delete", {{"id", gid}}), "null");
    EXPECT_EQ(call("generator_list", Json::object()), "[]");
}

}  // namespace
