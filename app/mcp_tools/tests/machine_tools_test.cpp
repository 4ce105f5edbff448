// The hardware, budget, download, install, package and prompt-render tools
// through the dispatcher in a temporary home: a fake nvidia-smi on PATH, a
// loopback server behind a model download started by an agent, a package
// written and read back, the stand-in prompt worker, and the feedback tools'
// hand-over to the store.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/file.h"
#include "vx/flow/resources/hw_monitor.h"
#include "vx/graph/flow_doc.h"
#include "vx/graph/graph_json.h"
#include "vx/http_standin/server.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/tools/dispatcher.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/worker_task/worker_paths.h"

#include "tool_calls.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace vx::mcp;
using namespace vx::mcp::tools;
namespace fs = std::filesystem;

namespace {

// The result is unwrapped unchecked because the texts passed in are literals of the tests below; a
// malformed one fails here and not later as a puzzling mismatch.
vx::Json json_of(std::string_view text) {
    return vx::json::parse(text).value();
}

// Gives each test its own home, kernel and running dispatcher, and takes call(), text() and the
// server they use from ToolCaller. The home is declared before the kernel, so it is built first
// and removed last, and the kernel never outlives its folder.
struct MachineTools : ::testing::Test, vx::mcp::tools::testing::ToolCaller {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    // Read while the fixture is built, before SetUp replaces PATH. The null check is needed
    // because a std::string must not be built from a null pointer; an unset PATH is restored as an
    // empty one.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    // The order matters: the paths are reset and PATH replaced before the kernel starts, and the
    // server gets the kernel only after init has succeeded. PATH is replaced outright, not
    // extended, so a real nvidia-smi on the test machine cannot be found.
    void SetUp() override {
        vx::paths::testing::reset();
        // No nvidia-smi unless a test installs the fake one.
        fs::create_directories(home.root() / "bin");
        ::setenv("PATH", (home.root() / "bin").c_str(), 1);
        // A fatal failure here skips the test body, but GoogleTest still runs TearDown, so PATH is
        // put back in that case too.
        ASSERT_TRUE(kernel.init());
        server.kernel = kernel;
        vx::app::restart_dispatcher(kernel);
    }
    void TearDown() override {
        // The dispatcher works on the kernel, so it stops here, before the fixture's destructor
        // takes down the kernel and then the home.
        vx::app::stop_dispatcher();
        ::setenv("PATH", old_path.c_str(), 1);
        vx::paths::testing::reset();
    }
    // A fake nvidia-smi whose GPU row is `row`.
    void fake_gpu(const std::string& row) {
        // Writing the same file again swaps the GPU, so one test can step through several cards.
        // The script answers only when its first argument starts with --query-gpu=name, and prints
        // nothing otherwise. It needs just shell built-ins and the absolute /bin/sh, so it runs
        // although PATH holds one folder. The row stands in single quotes and must not contain
        // one.
        const fs::path smi = home.root() / "bin" / "nvidia-smi";
        vx::testing::write_file(smi,
                                fmt::format("#!/bin/sh\ncase \"$1\" in --query-gpu=name,*) echo '{}' ;; esac\n", row));
        ::chmod(smi.c_str(), 0755);
    }
};

}  // namespace

TEST_F(MachineTools, HardwareSnapshotAndBudget) {
    // With no nvidia-smi the tool still succeeds. The budget is then 12, the top of the range: a
    // total of 0 is not put through the subtraction, which would end at the lower bound of 4.
    auto none = call("vexlume_get_hardware", {});
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(
        *none,
        json_of(
            R"({"name":"","totalMib":0,"usedMib":0,"autoBudgetGb":12,"overrideGb":null,"budgetGb":12,"modelGb":0.0})"));

    // The automatic budget keeps 3 GB back and stays within 4..12.
    for (const auto& [row, budget] : std::vector<std::pair<std::string, int>>{{"RTX A, 24576, 1024", 12},
                                                                              {"RTX B, 12288, 512", 9},
                                                                              {"RTX C, 8192, 2048", 4},
                                                                              {"RTX D, 1000, 4000", 4}}) {
        fake_gpu(row);
        // The new row must show at once, so a reading kept from the card before would fail here.
        // With no override set, budgetGb equals the automatic value.
        auto hw = call("vexlume_get_hardware", {});
        ASSERT_TRUE(hw) << hw.error();
        EXPECT_EQ((*hw)["autoBudgetGb"], budget) << row;
        EXPECT_EQ((*hw)["budgetGb"], budget) << row;
    }

    // This card's automatic budget is 9, which differs from the fixed 6 below and from the 12
    // given without a GPU, so the results show which source was used.
    fake_gpu("RTX B, 12288, 512");
    struct Case {
        vx::Json args;
        std::string outcome;
    };
    // The refusals come from two layers. A fraction, a negative number and a string are no
    // unsigned integer, and 4294967296 is one past the 32-bit maximum; the argument reader stops
    // these. 3 reads well and is refused by the command itself, so its expected text is taken from
    // a direct call.
    for (const Case& c : std::vector<Case>{
             {{{"gb", 6.5}}, "gb 必须是整数"},
             {{{"gb", -1}}, "gb 必须是整数"},
             {{{"gb", "8"}}, "gb 必须是整数"},
             {{{"gb", 4294967296}}, "gb 太大"},
             {{{"gb", 3}}, vx::app::set_vram_budget(3u).error()},
         })
        EXPECT_EQ(text("vexlume_set_vram_budget", c.args), c.outcome) << c.args.dump();
    auto fixed = call("vexlume_set_vram_budget", {{"gb", 6}});
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_EQ((*fixed)["overrideGb"], 6);
    EXPECT_EQ((*fixed)["budgetGb"], 6);
    // Setting the budget answers with the same snapshot a later read gives, so a client needs no
    // second call and the override is seen to have been kept.
    EXPECT_EQ(*call("vexlume_get_hardware", {}), *fixed);
    // A missing gb and a null gb both clear the override. 6 is set again in each round; otherwise
    // the second round would find nothing to clear and pass for no reason.
    for (const vx::Json& args : {vx::Json::object(), vx::Json{{"gb", nullptr}}}) {
        ASSERT_TRUE(call("vexlume_set_vram_budget", {{"gb", 6}}));
        auto automatic = call("vexlume_set_vram_budget", args);
        ASSERT_TRUE(automatic) << automatic.error();
        EXPECT_EQ((*automatic)["overrideGb"], nullptr) << args.dump();
        EXPECT_EQ((*automatic)["budgetGb"], 9) << args.dump();
    }
}

// The server sends 1000 of the 100000 bytes and then stalls for 60 seconds. That keeps the
// download running through the duplicate, list and cancel checks; an unstalled loopback transfer
// could end before the second call.
TEST_F(MachineTools, DownloadStartedByAnAgentRunsInTheBackground) {
    const fs::path served = home.root() / "a.bin";
    vx::testing::write_file(served, std::string(100000, 'q'));
    auto http = vx::http_standin::Server::start(
        vx::Json{{"routes",
                  vx::Json::array(
                      {{{"path", "/a.bin"}, {"file", served.string()}, {"stall_after", 1000}, {"stall_ms", 60000}}})}});
    ASSERT_TRUE(http) << http.error();
    // The target "pkg/a.bin" is the source's dest joined with the file's name, so the two parts
    // must be changed together. The id is what the tools take and list, the title is what the
    // duplicate message shows.
    const vx::Json catalog = {
        {"version", 1},
        {"models",
         vx::Json::array(
             {{{"id", "pkg-model"},
               {"title", "包模型"},
               {"files", vx::Json::array({{{"target", "pkg/a.bin"}}})},
               {"sources", vx::Json::array({{{"kind", "url"},
                                             {"dest", "pkg"},
                                             {"urls", vx::Json::array({{{"name", "a.bin"},
                                                                        {"url", (*http)->url("/a.bin")}}})}}})}}})}};
    // The catalogue must be in place before the first download call, since the model id is looked
    // up in it.
    const fs::path manifest = home.data_home() / "output" / "flow" / "packages" / "models.json";
    fs::create_directories(manifest.parent_path());
    ASSERT_TRUE(vx::write_file(manifest, vx::json::write(catalog)));

    EXPECT_EQ(text("vexlume_download_model", {}), "缺少参数 model_id");
    EXPECT_EQ(text("vexlume_download_model", {{"model_id", "nope"}}),
              vx::app::invoke("flow_download_model", {{"modelId", "nope"}}).error());
    // The answer arrives while the transfer is stalled, which shows that the call does not wait
    // for the file. The task id is the model id, and the client is told which tool to poll.
    EXPECT_EQ(
        text("vexlume_download_model", {{"model_id", "pkg-model"}}),
        vx::json::write(vx::Json{
            {"taskId", "pkg-model"},
            {"state", "running"},
            {"statusTool", "vexlume_list_models"},
            {"message", "后台下载中；轮询 vexlume_list_models 看该模型是否 ready。下载进度事件不通过 MCP 推送。"}}));
    EXPECT_EQ(text("vexlume_download_model", {{"model_id", "pkg-model"}}), "模型「包模型」正在下载中");
    EXPECT_EQ(text("vexlume_list_downloads", {}), R"({"models":["pkg-model"],"plugins":[]})");
    EXPECT_EQ(text("vexlume_cancel_download", {{"model_id", "pkg-model"}}),
              R"({"model_id":"pkg-model","cancelled":true})");
    // Cancelling answers without promising that the worker has already wound down, so the list is
    // polled until the entry is gone.
    EXPECT_TRUE(
        vx::testing::wait_until([&] { return text("vexlume_list_downloads", {}) == R"({"models":[],"plugins":[]})"; }));

    // An install passes the command's refusal through unchanged.
    EXPECT_EQ(text("vexlume_install_plugin", {}), "缺少参数 name");
    EXPECT_EQ(text("vexlume_install_plugin", {{"name", "../x"}}),
              vx::app::invoke("flow_install_plugin", {{"name", "../x"}}).error());
}

TEST_F(MachineTools, PackageExportedAndImportedBack) {
    const vx::Json graph = json_of(R"({"nodes":[{"id":"a","type":"core:text","params":{}}],"edges":[]})");
    vx::records::FlowDoc doc;
    doc.graph = vx::graph::graph_from_value(graph).value();
    // The position lies outside the graph, so finding it again after the import shows that the
    // whole document travelled and not just its nodes.
    doc.positions["a"] = {1, 2};
    const fs::path file = home.root() / "p.vxlflow";
    // Missing arguments are reported one at a time, in the order path, name, graph: the first call
    // lacks path and graph and hears of path, the second lacks name and graph and hears of name.
    EXPECT_EQ(text("vexlume_export_package", {{"name", "n"}}), "缺少参数 path");
    EXPECT_EQ(text("vexlume_export_package", {{"path", file.string()}}), "缺少参数 name");
    EXPECT_EQ(text("vexlume_export_package", {{"path", file.string()}, {"name", "n"}}), "缺少参数 graph");
    // "doc" wins over a broken "graph"; the description is kept untrimmed.
    auto exported = call("vexlume_export_package", {{"path", file.string()},
                                                    {"name", "包"},
                                                    {"desc", " 说明 "},
                                                    {"doc", vx::graph::flow_doc_to_value(doc)},
                                                    {"graph", 5}});
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ((*exported)["name"], "包");
    // The reported size is checked against the file on disk, so it has to be the size of what was
    // really written.
    EXPECT_EQ((*exported)["bytes"], fs::file_size(file));

    EXPECT_EQ(text("vexlume_import_package", {}), "缺少参数 path");
    auto imported = call("vexlume_import_package", {{"path", file.string()}});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ((*imported)["name"], "包");
    EXPECT_EQ((*imported)["desc"], " 说明 ");
    EXPECT_EQ((*imported)["doc"]["positions"], json_of(R"({"a":[1,2]})"));
    EXPECT_EQ(text("vexlume_import_package", {{"path", (home.root() / "none").string()}}),
              vx::app::invoke("flow_import_package", {{"path", (home.root() / "none").string()}}).error());
}

TEST_F(MachineTools, PromptRenderedByTheWorker) {
    vx::standin::install_role("vexlume-prompt-worker", vx::app::worker_task::prompt_worker_default_path());
    // No target is given, and the "[video]" mark shows that video is the default. The image call
    // below has no slots and yields the bare mark, with no space left behind it.
    auto rendered = call("vexlume_render_prompt", {{"slots", {{"subject", "猫"}, {"negative", "模糊"}}}});
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ((*rendered)["positive"], "[video] 猫");
    EXPECT_EQ((*rendered)["negative"], "模糊");
    EXPECT_EQ((*rendered)["slots"]["subject"], "猫");
    EXPECT_EQ((*call("vexlume_render_prompt", {{"slots", vx::Json::object()}, {"target", "image"}}))["positive"],
              "[image]");
    // Missing slots and slots of the wrong type end in the same parse failure. Only its start is
    // compared, since the detail comes from the JSON reader.
    EXPECT_TRUE(text("vexlume_render_prompt", {}).starts_with("参数解析失败: ")) << text("vexlume_render_prompt", {});
    EXPECT_TRUE(text("vexlume_render_prompt", {{"slots", 3}}).starts_with("参数解析失败: "));
}

TEST_F(MachineTools, FeedbackToolsHandTheirArgumentsToTheStore) {
    auto posted = call("vexlume_submit_feedback", {{"title", "t"}, {"body", "b"}});
    ASSERT_TRUE(posted) << posted.error();
    // The id from the submission ties the later calls together. One reply both adds its text and
    // closes the entry, so the closed list then holds one item with one reply; the fresh home
    // makes these counts exact.
    const std::string id = (*posted)["id"];
    EXPECT_EQ((*call("vexlume_reply_feedback", {{"id", id}, {"body", "r"}, {"status", "closed"}}))["status"], "closed");
    EXPECT_EQ((*call("vexlume_list_feedback", {{"status", "closed"}}))["count"], 1);
    EXPECT_EQ((*call("vexlume_get_feedback", {{"id", id}}))["replies"], 1);
    // An id with dots and a slash could name a file elsewhere, so it is refused by its characters
    // with a text of its own, not as an unknown entry.
    EXPECT_EQ(text("vexlume_get_feedback", {{"id", "../x"}}), "反馈号「../x」不合法（只允许字母、数字、- 与 _）");
}

TEST_F(MachineTools, InlineUploadsAndMasks) {
    // The address here differs from the public base set below, so the link checked later shows
    // that the base replaces host and port while the token is still added.
    server.token = "tok";
    server.host = "127.0.0.1";
    server.port = 9;
    ::setenv("VEXLUME_MCP_PUBLIC_BASE", "http://base:1", 1);
    // Zero bytes in base64: "AAAA" is three, "AA==" one, "AAA=" two.
    auto zeros = [](std::size_t triples, std::string_view tail = "") {
        std::string out;
        out.reserve(triples * 4 + tail.size());
        for (std::size_t i = 0; i < triples; ++i) out += "AAAA";
        return out + std::string(tail);
    };
    // 2097152 groups of three bytes are exactly 6 MiB, the largest upload accepted; the next text
    // is one byte more. That byte vanishes in the rounding, which is why the refusal reads 6.0 MB
    // over 6 MB.
    const std::string six_mib = zeros(2097152);  // 6,291,456 bytes
    const std::string six_mib_and_one = zeros(2097152, "AA==");
    auto upload = [&](const std::string& name, const std::string& content) {
        return text("vexlume_upload_file", {{"name", name}, {"content_base64", content}});
    };
    const std::string refused_extension = "扩展名不在白名单（png jpg jpeg webp gif mp4 mov webm wav mp3 flac m4a）";
    struct Case {
        std::string name, content, outcome;
    };
    // The first five rows fail on content, the last three on the name. In the data URL the letters
    // "data" are valid base64 and the colon is the fifth character. The 10 MiB README has no
    // extension either, yet hears about its size, so size is checked first. For clip.tar.gz the
    // last part counts, and "a." has an empty one.
    for (const Case& c : std::vector<Case>{
             {"a.png", "", "content_base64 解出来是空的"},
             {"a.png", " \n\t", "content_base64 解出来是空的"},
             {"a.png", "data:image/png;base64,aGVsbG8=", "第 5 个字符不是 base64"},
             {"a.png", six_mib_and_one, "文件 6.0 MB 超过内联上限 6 MB：改用 HTTP POST /files"},
             {"README", zeros(3495253, "AA=="), "文件 10.0 MB 超过内联上限 6 MB：改用 HTTP POST /files"},
             {"clip.tar.gz", "aGVsbG8=", refused_extension},
             {"README", "aGVsbG8=", refused_extension},
             {"a.", "aGVsbG8=", refused_extension},
         })
        EXPECT_EQ(upload(c.name, c.content), c.outcome) << c.name << " " << c.content.substr(0, 40);
    EXPECT_EQ(text("vexlume_upload_file", {{"content_base64", "aGVsbG8="}}), "缺少参数 name");
    EXPECT_EQ(text("vexlume_upload_file", {{"name", "a.png"}}), "缺少参数 content_base64");

    // Lines in the base64 are fine; the name gives only the extension.
    auto stored = call("vexlume_upload_file", {{"name", "photo.JPG"}, {"content_base64", "aGVs\nbG8=\n"}});
    ASSERT_TRUE(stored) << stored.error();
    const std::string name = (*stored)["name"];
    ASSERT_TRUE(name.ends_with(".jpg")) << name;
    EXPECT_EQ(name.size(), 36u + 4u);
    EXPECT_EQ((*stored)["url"], "http://base:1/files/" + name + "?token=tok");
    EXPECT_EQ((*stored)["bytes"], 5);
    // The expected folder is made canonical because the tool reports a resolved path; without
    // that, a temporary home reached through a link would not compare equal.
    EXPECT_EQ(fs::path((*stored)["path"].get<std::string>()).parent_path(), fs::canonical(vx::app::uploads_dir()));
    EXPECT_EQ(vx::testing::read_file((*stored)["path"].get<std::string>()), "hello");
    auto whole = call("vexlume_upload_file", {{"name", "big.wav"}, {"content_base64", six_mib}});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ((*whole)["bytes"], 6291456);
    EXPECT_EQ(fs::file_size((*whole)["path"].get<std::string>()), 6291456u);
    // No temporary sibling is left in the folder.
    std::size_t files = 0;
    // Two files are the two accepted uploads, so the refused ones above left nothing behind
    // either.
    for (const auto& e : fs::directory_iterator(vx::app::uploads_dir())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);

    EXPECT_EQ(text("vexlume_write_mask", {}), "缺少参数 content_base64");
    EXPECT_EQ(text("vexlume_write_mask", {{"content_base64", "  "}}), "content_base64 解出来是空的");
    // Masks have a limit of their own, also inclusive: 2796203 groups are one byte over 8 MiB,
    // while 2796202 groups and two more bytes meet it exactly.
    EXPECT_EQ(text("vexlume_write_mask", {{"content_base64", zeros(2796203)}}), "蒙版超过 8 MB");  // 8,388,609 bytes
    auto mask = call("vexlume_write_mask", {{"content_base64", zeros(2796202, "AAA=")}});          // 8,388,608 bytes
    ASSERT_TRUE(mask) << mask.error();
    const fs::path mask_path = (*mask)["path"].get<std::string>();
    EXPECT_TRUE(mask_path.filename().string().starts_with("mask_"));
    EXPECT_EQ(fs::file_size(mask_path), 8388608u);
    ::unsetenv("VEXLUME_MCP_PUBLIC_BASE");
}
