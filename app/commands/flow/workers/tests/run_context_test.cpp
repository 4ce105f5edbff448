// Tests of the run context: worker commands from settings, the worker table
// with plugins, built-in worker locations, the node-operation registry, pid
// guards and the names of logs and artifacts in the run folder.
#include "vx/flow/workers/run_context.h"
#include "vx/flow/workers/workers_messages.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;
using namespace vx::app::flow;

namespace {

const fs::path kHome = "/data/home";

// "<prefix>_<8 lower-case hex digits>.<ext>"
bool named_like(const fs::path& file, std::string_view prefix, std::string_view ext) {
    const std::string n = file.filename().string();
    const std::string head = std::string(prefix) + "_", tail = "." + std::string(ext);
    if (n.size() != head.size() + 8 + tail.size() || n.rfind(head, 0) != 0 || !n.ends_with(tail)) return false;
    return n.substr(head.size(), 8).find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(WorkerCommand, SettingTextsBecomeSpecs) {
    struct Case {
        std::string value;
        std::optional<WorkerSpec> want;
    } cases[] = {
        {R"("/opt/my tools/worker" --fast)", WorkerSpec{"/opt/my tools/worker", {"--fast"}, {}}},
        {R"(workers\ltx2.exe)", WorkerSpec{kHome / R"(workers\ltx2.exe)", {}, {}}},
        {"bin/w -a  -b", WorkerSpec{kHome / "bin/w", {"-a", "-b"}, {}}},
        {"plain-worker", WorkerSpec{"plain-worker", {}, {}}},
        {"  \t ", std::nullopt},
        {"", std::nullopt},
        {R"("")", std::nullopt},
        // U+3000 and U+00A0 separate words; a backslash is no escape.
        {"w\u3000a\u00a0b", WorkerSpec{"w", {"a", "b"}, {}}},
        {R"(w "a\b c"d)", WorkerSpec{"w", {R"(a\b cd)"}, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_worker_command(c.value, kHome), c.want) << c.value;
}

TEST(WorkerTable, SettingsThenPluginsLaterWins) {
    std::map<std::string, std::string, std::less<>> settings = {
        {"ltx2.worker_path", "/opt/ltx2"},
        {"lipsync.worker_path", "sync/latentsync-worker --gpu 0"},
        {"prompt.worker_path", "/opt/prompt"},
        {"indextts.worker_path", "   "},
        {"latentsync.worker_path", "/never/read"},
    };
    auto lookup = [&](std::string_view key) -> std::optional<std::string> {
        auto it = settings.find(key);
        return it == settings.end() ? std::nullopt : std::optional(it->second);
    };
    std::vector<WorkerPlugin> plugins = {
        {"prompt", {"/plug/a/run", "--serve"}, "/plug/a"},
        {"empty", {}, "/plug/empty"},
        {"relative", {"bin/tool", "x"}, "/plug/rel"},
        {"relative", {"bin/tool2"}, "/plug/rel2"},
    };
    WorkerTable table = build_worker_table(lookup, kHome, plugins);
    WorkerTable want = {
        {"ltx2", {"/opt/ltx2", {}, {}}},
        {"latentsync", {kHome / "sync/latentsync-worker", {"--gpu", "0"}, {}}},
        {"prompt", {"/plug/a/run", {"--serve"}, fs::path("/plug/a")}},
        {"relative", {kHome / "bin/tool2", {}, fs::path("/plug/rel2")}},
    };
    EXPECT_EQ(table, want);
}

TEST(WorkerTable, BuiltInLocationsWhenNotInTheTable) {
    RunContext run;
    run.data_home = kHome;
    run.workers = {{"musetalk", {"/opt/mt", {"-x"}, fs::path("/w")}}};
    struct Case {
        std::string worker;
        WorkerSpec want;
    } cases[] = {
        {"flux", {kHome / "target/release/vexlume-flux-worker", {}, {}}},
        {"sd15", {kHome / "target/release/vexlume-sd15-worker", {}, {}}},
        {"prompt", {kHome / "target/release/vexlume-prompt-worker", {}, {}}},
        {"ltx2", {kHome / "worker/ltx2-worker/target/release/vexlume-ltx2-worker", {}, {}}},
        {"musetalk", {"/opt/mt", {"-x"}, fs::path("/w")}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_worker_exe(run, c.worker), c.want) << c.worker;
}

TEST(NodeOperations, RegisteredKeysRunOthersFailNamingTheType) {
    RunContext run;
    vx::records::NodeType type;
    type.key = "test:echo";
    vx::exec::NodeContext ctx;
    auto missing = make_node_dispatch(run, type, vx::Json::object(), ctx);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), fmt::format(msg::kNoNodeOperation, "test:echo"));

    register_node_operation("test:echo", [](RunContext& r, const vx::records::NodeType& t, const vx::Json& in,
                                            const vx::exec::NodeContext&) -> vx::exec::NodeOutcome {
        return vx::Json{{"text", t.key + " " + in.value("text", "") + " " + r.execution_id}};
    });
    register_node_operation("test:throws", [](RunContext&, const vx::records::NodeType&, const vx::Json&,
                                              const vx::exec::NodeContext&) -> vx::exec::NodeOutcome {
        throw std::runtime_error("broken operation");
    });
    run.execution_id = "e1";
    vx::exec::NodeRunner& runner = run;
    auto out = runner.dispatch(type, {{"text", "hi"}}, ctx);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["text"], "test:echo hi e1");
    type.key = "test:throws";
    EXPECT_EQ(runner.dispatch(type, vx::Json::object(), ctx).error(), "broken operation");
    unregister_node_operation("test:echo");
    unregister_node_operation("test:throws");
    type.key = "test:echo";
    EXPECT_FALSE(runner.dispatch(type, vx::Json::object(), ctx));
}

TEST(RunFolder, PidGuardsLogAndArtifactNames) {
    vx::testing::TestHome home;
    RunContext run;
    run.run_dir = home.data_home() / "output" / "flow" / "r1";
    {
        WorkerPidGuard a = track_worker_pid(run, 41u);
        WorkerPidGuard none = track_worker_pid(run, std::nullopt);
        WorkerPidGuard moved = std::move(a);
        EXPECT_EQ(run.pids->snapshot(), (std::vector<uint32_t>{41}));
        a.release();  // moved-from: nothing to release
        EXPECT_EQ(run.pids->snapshot(), (std::vector<uint32_t>{41}));
    }
    EXPECT_TRUE(run.pids->snapshot().empty());

    auto log = node_log_path(run, "ltx2");
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->parent_path(), run.run_dir / "logs");
    EXPECT_TRUE(named_like(*log, "ltx2", "log")) << *log;
    EXPECT_TRUE(fs::is_regular_file(*log));
    EXPECT_EQ(fs::file_size(*log), 0u);

    auto a = node_artifact_path(run, "frame", "png");
    auto b = node_artifact_path(run, "frame", "png");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->parent_path(), run.run_dir / "artifacts");
    EXPECT_TRUE(fs::is_directory(a->parent_path()));
    EXPECT_TRUE(named_like(*a, "frame", "png")) << *a;
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(fs::exists(*a));
    // A plugin name can never leave the logs folder.
    auto odd = node_log_path(run, "../evil");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->parent_path(), run.run_dir / "logs");

    // A run folder that cannot be made (a file is in the way).
    vx::testing::write_file(home.root() / "blocker", "x");
    run.run_dir = home.root() / "blocker" / "r2";
    auto bad = node_log_path(run, "ltx2");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), ::testing::StartsWith("创建日志目录失败: "));
    EXPECT_THAT(node_artifact_path(run, "x", "png").error(), ::testing::StartsWith("创建产物目录失败: "));
}

}  // namespace
