// Tests of the run context: worker commands from settings, the worker table
// with plugins, built-in worker locations, reply paths, pid guards and the
// names of logs, artifacts and work folders in the run folder.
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

// The tests that use this home compare composed paths only, so the folder need not exist.
const fs::path kHome = "/data/home";

// "<prefix>_<8 lower-case hex digits>.<ext>"
bool named_like(const fs::path& file, std::string_view prefix, std::string_view ext) {
    const std::string n = file.filename().string();
    const std::string head = std::string(prefix) + "_", tail = "." + std::string(ext);
    // The exact length is checked first, so the eight characters taken below are all that lies
    // between head and tail. For ltx2 and log that is 5 + 8 + 4 = 17.
    if (n.size() != head.size() + 8 + tail.size() || n.rfind(head, 0) != 0 || !n.ends_with(tail)) return false;
    return n.substr(head.size(), 8).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Covers the three kinds of program path (absolute, with a separator, bare), the splitting rules,
// and texts that hold no word at all and so give nullopt.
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

// The lipsync key feeds the worker latentsync, while latentsync.worker_path is not a key that the
// table reads, so its value must not show up. The blank indextts setting must leave no entry, and
// the prompt plugin must replace the prompt setting together with its folder.
TEST(WorkerTable, SettingsThenPluginsLaterWins) {
    std::map<std::string, std::string, std::less<>> settings = {
        {"ltx2.worker_path", "/opt/ltx2"},
        {"lipsync.worker_path", "sync/latentsync-worker --gpu 0"},
        {"prompt.worker_path", "/opt/prompt"},
        {"indextts.worker_path", "   "},
        {"latentsync.worker_path", "/never/read"},
    };
    auto lookup = [&](std::string_view key) -> std::optional<std::string> {
        // The map's transparent comparator lets find take the string_view without building a
        // string.
        auto it = settings.find(key);
        return it == settings.end() ? std::nullopt : std::optional(it->second);
    };
    // The plugin with no command must be skipped, and of the two called "relative" the second must
    // win, with its program placed under kHome rather than under /plug/rel2.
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

// The musetalk entry must come back with its arguments and folder untouched; the rest are absent
// from the table and get composed paths, three from the shared target folder and ltx2 from its
// own.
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

// A worker's reply path: "output" first, then each of "outputs"; a text is
// the answer, an object gives its first listed member that is a text.
TEST(ReplyPath, OutputThenOutputsFirstTextWins) {
    struct Case {
        std::string reply;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"output":"/a.mp4"})", "/a.mp4"},
        {R"({"output":null,"outputs":[{"video":"/v.mp4"}]})", "/v.mp4"},
        {R"({"outputs":{"path":"/x"}})", std::nullopt},
        {R"({"output":{"path":3,"video":"/n.mp4"}})", "/n.mp4"},
        {R"({"output":{"other":"/o"},"outputs":[7,"/second"]})", "/second"},
        {R"({"output":{"path":"/p","video":"/v"}})", "/p"},
        {R"(["/not-an-object"])", std::nullopt},
    };
    // The names are given as path, then video, so an object with both answers with path, and one
    // whose path is a number falls through to video.
    for (const auto& c : cases)
        EXPECT_EQ(reply_output_path(vx::json::parse(c.reply).value(), {"path", "video"}), c.want) << c.reply;
}

// The steps build on one run context: its run folder is used for logs, artifacts and work folders,
// then data_home is set, and last the run folder is replaced by one that cannot be made.
TEST(RunFolder, PidGuardsLogAndArtifactNames) {
    vx::testing::TestHome home;
    RunContext run;
    run.run_dir = home.data_home() / "output" / "flow" / "r1";
    {
        WorkerPidGuard a = track_worker_pid(run, 41u);
        WorkerPidGuard none = track_worker_pid(run, std::nullopt);
        WorkerPidGuard moved = std::move(a);
        // The pid is listed once: the move hands it over without inserting it again, and the guard
        // without a pid adds nothing.
        EXPECT_EQ(run.pids->snapshot(), (std::vector<uint32_t>{41}));
        a.release();  // moved-from: nothing to release
        EXPECT_EQ(run.pids->snapshot(), (std::vector<uint32_t>{41}));
    }
    // Leaving the block destroys all three guards; the one holding 41 takes it out of the set.
    EXPECT_TRUE(run.pids->snapshot().empty());

    auto log = node_log_path(run, "ltx2");
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->parent_path(), run.run_dir / "logs");
    EXPECT_TRUE(named_like(*log, "ltx2", "log")) << *log;
    // The log file must exist, still empty, as soon as its path is returned.
    EXPECT_TRUE(fs::is_regular_file(*log));
    EXPECT_EQ(fs::file_size(*log), 0u);

    auto a = node_artifact_path(run, "frame", "png");
    auto b = node_artifact_path(run, "frame", "png");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->parent_path(), run.run_dir / "artifacts");
    EXPECT_TRUE(fs::is_directory(a->parent_path()));
    EXPECT_TRUE(named_like(*a, "frame", "png")) << *a;
    // Equal arguments must still give different names, since only the random part tells two
    // artifacts of one prefix apart.
    EXPECT_NE(*a, *b);
    // Only the folder is created; the artifact itself is left for the caller to write.
    EXPECT_FALSE(fs::exists(*a));
    auto second = node_log_path(run, "ltx2");
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *log) << "two nodes of one worker get two logs";

    auto work = node_artifact_dir(run, "ltx2_frames");
    ASSERT_TRUE(work) << work.error();
    EXPECT_TRUE(fs::is_directory(*work));
    EXPECT_EQ(work->parent_path(), run.run_dir / "artifacts");
    const std::string dir_name = work->filename().string();
    // "work_ltx2_frames_" has 17 characters and the random part 8, which makes 25.
    EXPECT_TRUE(dir_name.rfind("work_ltx2_frames_", 0) == 0 && dir_name.size() == 25) << dir_name;

    // The disk is never consulted: a worker/flux-worker folder changes nothing.
    run.data_home = home.data_home();
    fs::create_directories(home.data_home() / "worker" / "flux-worker" / "target" / "release");
    EXPECT_EQ(resolve_worker_exe(run, "flux").program, home.data_home() / "target/release/vexlume-flux-worker");

    // A plugin name can never leave the logs folder.
    auto odd = node_log_path(run, "../evil");
    ASSERT_TRUE(odd);
    // The parent stays the logs folder only if the separator in the name has been replaced; left
    // in, it would make the path climb out.
    EXPECT_EQ(odd->parent_path(), run.run_dir / "logs");

    // A run folder that cannot be made (a file is in the way).
    vx::testing::write_file(home.root() / "blocker", "x");
    // The parent of the new run folder is a regular file, so creating folders below it fails
    // whatever rights the test runs with.
    run.run_dir = home.root() / "blocker" / "r2";
    auto bad = node_log_path(run, "ltx2");
    ASSERT_FALSE(bad);
    // Only the fixed start of the message is compared, because the rest is the system's own error
    // text. The three functions each have their own message, so a mix-up between them would show
    // here.
    EXPECT_THAT(bad.error(), ::testing::StartsWith("创建日志目录失败: "));
    EXPECT_THAT(node_artifact_path(run, "x", "png").error(), ::testing::StartsWith("创建产物目录失败: "));
    EXPECT_THAT(node_artifact_dir(run, "x").error(), ::testing::StartsWith("创建工作目录失败: "));
}

}  // namespace
