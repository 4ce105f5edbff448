// The workspace and settings tools in a temporary home, through the
// dispatcher: the asset library as the window sees it, the folder switch,
// the settings view that never shows the key and single-setting changes.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/file.h"
#include "vx/kernel/kernel.h"
#include "vx/kernel/settings.h"
#include "vx/mcp/tools/dispatcher.h"
#include "vx/paths.h"
#include "vx/testing/test_home.h"

#include "tool_calls.h"

#include <gtest/gtest.h>

using namespace vx::mcp;
using namespace vx::mcp::tools;
namespace fs = std::filesystem;

namespace {

// Joins the tool caller with a temporary home and a kernel. The settings tools take the kernel
// from the server state while the workspace tools go through the dispatcher, so both get the same
// one; that lets a test compare a tool's answer with the command's.
struct WorkspaceTools : ::testing::Test, vx::mcp::tools::testing::ToolCaller {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;

    void SetUp() override {
        vx::paths::testing::reset();
        // A failed start leaves SetUp here and the test body does not run, so nothing is handed a
        // kernel that did not start.
        ASSERT_TRUE(kernel.init());
        server.kernel = kernel;
        vx::app::restart_dispatcher(kernel);
    }
};

}  // namespace

TEST_F(WorkspaceTools, AssetLibraryAsTheWindowSeesIt) {
    // Read before any tool call, so the loop also shows that none of its arguments moved the
    // folder.
    const vx::Json current{{"path", *vx::app::invoke("get_workspace_path", {})}};
    // Blank, non-text or no path only reads the folder.
    for (const vx::Json& args : {vx::Json::object(), vx::Json{{"path", "   "}}, vx::Json{{"path", 7}}})
        EXPECT_EQ(*call("vexlume_workspace_path", args), current) << args.dump();

    const fs::path ws = home.root() / "ws";
    // The tool echoes the trimmed text as given, while the command reports the canonical path; the
    // two can differ when the home lies behind a symlink.
    EXPECT_EQ(text("vexlume_workspace_path", {{"path", "  " + ws.string() + "  "}}),
              vx::json::write(vx::Json{{"path", ws.string()}}));
    EXPECT_EQ(*vx::app::invoke("get_workspace_path", {}), vx::Json(fs::canonical(ws).string()));

    const fs::path outside = home.root() / "photo.png";
    ASSERT_TRUE(vx::write_file_atomic(outside, "png"));
    EXPECT_EQ(text("vexlume_import_assets", {}), "缺少参数 sources");
    // A bare string is no list. Only the prefix is compared, as the rest is the decoder's wording.
    EXPECT_TRUE(text("vexlume_import_assets", {{"sources", outside.string()}}).starts_with("sources 解析失败: "));
    EXPECT_EQ(text("vexlume_import_assets", {{"sources", {outside.string()}}}), R"({"imported":["photo.png"]})");

    EXPECT_EQ(*call("vexlume_list_workspace", {}), *vx::app::invoke("workspace_list", {}));
    // Keeps the comparison above from passing on two empty lists.
    EXPECT_EQ(call("vexlume_list_workspace", {})->size(), 1u);
    EXPECT_EQ(*call("vexlume_scan_workspace", {}), *vx::app::invoke("workspace_scan_files", {}));
    // An absolute path, a direct climb, and one that climbs only once normalised: "a/../../b"
    // becomes "../b".
    for (const char* sub : {"/etc", "../x", "a/../../b"})
        EXPECT_EQ(call("vexlume_list_workspace", {{"sub", sub}}).error(),
                  vx::app::invoke("workspace_list", {{"sub", sub}}).error())
            << sub;

    // Outside the workspace: the operation's refusal, and the file stays.
    EXPECT_EQ(call("vexlume_delete_asset", {{"path", outside.string()}}).error(),
              vx::app::invoke("workspace_delete", {{"path", outside.string()}}).error());
    EXPECT_TRUE(fs::exists(outside));
    const std::string inside = (fs::canonical(ws) / "photo.png").string();
    EXPECT_EQ(*call("vexlume_delete_asset", {{"path", inside}}), (vx::Json{{"path", inside}, {"deleted", true}}));
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_EQ(text("vexlume_delete_asset", {}), "缺少参数 path");

    EXPECT_TRUE(call("vexlume_cleanup_cache", {})->is_object());
}

TEST_F(WorkspaceTools, SettingsShowOnlyAKeyHintAndChangeWhatIsGiven) {
    // Loads the record afresh at each call, so the checks see what was saved and not the tools'
    // own view.
    const auto stored = [&] { return vx::kernel::load_app_settings(kernel).value(); };
    const vx::kernel::AppSettings defaults = stored();
    auto view = *call("vexlume_get_settings", {});
    EXPECT_EQ(view, (vx::Json{{"llm_api_key_set", false}, {"llm_api_key_hint", nullptr},
                              {"llm_model", defaults.llm_model}, {"llm_base_url", defaults.llm_base_url}}));

    const std::string none = "至少给 api_key / model / base_url 之一";
    EXPECT_EQ(text("vexlume_set_llm_settings", {}), none);
    // A number counts as not given, so nothing is changed and the tool fails before saving.
    EXPECT_EQ(text("vexlume_set_llm_settings", {{"model", 5}}), none);
    EXPECT_EQ(stored(), defaults);

    struct Case {
        vx::Json args;
        std::string changed;
        vx::Json hint;  // after the change
    };
    // The cases share one store and run in order. "abc" has three characters, too few for a hint;
    // "x密钥ab" has five in nine bytes, so its hint shows that characters are counted, not bytes.
    // The null model in the last case leaves "m" in place.
    const std::vector<Case> cases = {
        {{{"api_key", ""}}, R"(["llm_api_key"])", nullptr},
        {{{"base_url", "http://127.0.0.1:9/v1"}, {"api_key", "abc"}}, R"(["llm_api_key","llm_base_url"])", nullptr},
        {{{"model", "m"}, {"api_key", "x密钥ab"}}, R"(["llm_api_key","llm_model"])", "密钥ab"},
        {{{"api_key", "sk-0123456789"}, {"model", nullptr}}, R"(["llm_api_key"])", "6789"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text("vexlume_set_llm_settings", c.args), R"({"ok":true,"changed":)" + c.changed + "}")
            << c.args.dump();
        view = *call("vexlume_get_settings", {});
        // Independent of the hint: "abc" counts as set although its hint is null.
        EXPECT_EQ(view["llm_api_key_set"], !stored().llm_api_key.empty());
        EXPECT_EQ(view["llm_api_key_hint"], c.hint) << c.args.dump();
    }
    // The window reads what the tools stored; the key never shows in the view.
    EXPECT_EQ(stored().llm_model, std::string("m"));
    // Set by the second case and kept through two later saves, since the tool writes back the
    // whole loaded record.
    EXPECT_EQ(stored().llm_base_url, std::string("http://127.0.0.1:9/v1"));
    EXPECT_EQ((*vx::app::invoke("get_settings", {}))["llm_model"], "m");
    EXPECT_EQ(vx::json::write(view).find("sk-0123456789"), std::string::npos);
}
