// The workflow-library and mask commands through the real dispatcher in a test
// home: the decoded arguments reach the bodies, the files land in the data
// home's graphs and masks folders, and the replies have their JSON forms.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/shell/output_dirs.h"
#include "vx/graph/graph_messages.h"
#include "vx/json.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vx::Json;
using vx::app::invoke;

namespace {

// Each test gets its own data home, kernel and running dispatcher, so files saved by one test are
// not listed by the next.
struct GraphCommands : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    void SetUp() override {
        // The dispatcher is started on the kernel, so a failed init ends the set-up here.
        ASSERT_TRUE(kernel.init());
        vx::app::restart_dispatcher(kernel);
    }
    // Runs before the fixture's members are destroyed, so the dispatcher has stopped by the time
    // the kernel and the home go.
    void TearDown() override { vx::app::stop_dispatcher(); }

    // The reply as compact text, or "err: " and the failure text.
    std::string call(std::string_view command, std::string_view args) {
        // A malformed literal in a test throws from value() and never turns into an "err: " text.
        auto r = invoke(command, vx::json::parse(args).value());
        return r ? vx::json::write(*r) : "err: " + r.error();
    }
};

// Written in the forms a load rewrites: an engine prefix in the node type, the key mask_bases, and
// no edges, sizes or groups. The value 0.1 has no exact 32-bit form, so it shows up any widening
// of the coordinates.
constexpr std::string_view kDoc =
    R"({"graph":{"nodes":[{"id":"n1","type":"cosyvoice3:tts.synthesize","params":{"text":"你好"}}]},)"
    R"("positions":{"n1":[0.1,2]},"mask_bases":{"n1":"/a.png"},"viewport":{"x":1,"y":2,"zoom":0.75}})";

TEST_F(GraphCommands, SaveListLoadRenameDelete) {
    const fs::path dir = vx::app::graphs_dir();
    // Stops the test before the first write if the graphs folder lies outside the test home.
    ASSERT_TRUE(dir.string().starts_with(home.data_home().string()));

    EXPECT_EQ(call("flow_list_graphs", "{}"), "[]");
    // The blanks around the name are trimmed before it becomes the file name.
    EXPECT_EQ(call("flow_save_graph", std::string(R"({"name":" 配音 ","doc":)") + std::string(kDoc) + "}"),
              vx::json::write(Json((dir / "配音.json").string())));
    EXPECT_EQ(call("flow_save_graph", std::string(R"({"name":"b","doc":)") + std::string(kDoc) + "}"),
              vx::json::write(Json((dir / "b.json").string())));
    // "b" was saved second but is listed first, so the list does not follow the order of saving.
    EXPECT_EQ(call("flow_list_graphs", "{}"), R"(["b","配音"])");

    // Loaded with its graph normalised and the short 32-bit digits.
    EXPECT_EQ(call("flow_load_graph", R"({"name":"配音"})"),
              R"({"graph":{"nodes":[{"id":"n1","type":"tts:tts.synthesize","params":{"text":"你好",)"
              R"("model":"cosyvoice3"},"enabled":true,"retries":0,"timeout_ms":null}],"edges":[]},)"
              R"("positions":{"n1":[0.1,2.0]},"sizes":{},"maskBases":{"n1":"/a.png"},"groups":[],)"
              R"("expandedFrom":{},"exposed":{},"viewport":{"x":1.0,"y":2.0,"zoom":0.75}})");

    // The refused rename leaves the source in place, which the next rename relies on.
    EXPECT_EQ(call("flow_rename_graph", R"({"from":"配音","to":"b"})"), "err: 「b」已存在");
    // The reply is the new name after trimming, where a save replies with the path.
    EXPECT_EQ(call("flow_rename_graph", R"({"from":"配音","to":" c "})"), R"("c")");
    EXPECT_EQ(call("flow_delete_graph", R"({"name":"c"})"), "null");
    EXPECT_EQ(call("flow_delete_graph", R"({"name":"c"})"), "err: 「c」不存在");
    // "b" outlives both the refused rename onto it and the deletes of "c".
    EXPECT_EQ(call("flow_list_graphs", "{}"), R"(["b"])");
}

TEST_F(GraphCommands, NamesAndDocumentsAreCheckedAtTheDoor) {
    const std::string forbidden = "err: " + std::string(vx::graph::msg::kGraphNameForbidden);
    EXPECT_EQ(call("flow_save_graph", std::string(R"({"name":"../x","doc":)") + std::string(kDoc) + "}"), forbidden);
    EXPECT_EQ(call("flow_load_graph", R"({"name":"../x"})"), forbidden);
    EXPECT_EQ(call("flow_delete_graph", R"({"name":"../x"})"), forbidden);
    EXPECT_EQ(call("flow_save_graph", std::string(R"({"name":"  ","doc":)") + std::string(kDoc) + "}"),
              "err: 名称不能为空");
    // The refusals come before any folder is made, so even the output folder is still absent.
    EXPECT_FALSE(fs::exists(vx::app::flow_output_dir()));

    // A document the reader refuses never reaches the body.
    EXPECT_THAT(call("flow_save_graph", R"({"name":"a","doc":{"graph":{},"viewport":{"x":0,"y":0}}})"),
                ::testing::HasSubstr("missing field `zoom`"));
    // Only the start of the text is compared; the reason after the colon is left open.
    EXPECT_THAT(call("flow_load_graph", R"({"name":"nope"})"), ::testing::StartsWith("err: 读取「nope」失败: "));
}

TEST_F(GraphCommands, WriteMaskStoresTheBytesUnderMasks) {
    EXPECT_EQ(call("flow_write_mask", R"({"bytes":[]})"), "err: 蒙版内容为空，什么都没画");
    // Calls invoke directly because the path is needed as a plain string, not as quoted JSON text.
    auto path = invoke("flow_write_mask", vx::json::parse(R"({"bytes":[137,80,78,71,0,255]})").value());
    ASSERT_TRUE(path) << path.error();
    const fs::path p = path->get<std::string>();
    EXPECT_EQ(p.parent_path(), vx::app::flow_output_dir() / "masks");
    // The length 6 is given because the bytes hold a zero; without it the string would end after
    // four characters.
    EXPECT_EQ(vx::testing::read_file(p), std::string("\x89PNG\0\xff", 6));
}

}  // namespace
