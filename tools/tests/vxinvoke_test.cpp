// vxinvoke as a real child process: replies and failure texts through the
// real dispatcher and kernel, --session with its ok/err lines, --events and
// --wait, and the temporary data home when VEXLUME_HOME is unset.
#include "vx/json.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace fs = std::filesystem;
using vx::testing::TestHome;

namespace {

// `code` stays -1 when the child could not be started or collected, or when its status holds no
// exit code. The tests expect 0, 1 or 2, so a run that went wrong in that way cannot pass for an
// expected exit.
struct Outcome {
    std::string out, err;
    int code = -1;
};

// Runs the program to its end with `args` behind its path. `input` also picks the kind of stdin:
// empty text gives the null one, anything else a pipe that is filled and then closed. When the
// start or the collecting fails, the expectation is recorded here and the caller gets a default
// Outcome, so its own checks still run.
Outcome vxinvoke(std::vector<std::string> args, std::optional<std::vector<std::string>> env,
             std::string_view input = {}) {
    args.insert(args.begin(), VX_VXINVOKE_EXE);
    vx::ProcessOptions o;
    o.argv = std::move(args);
    o.env = std::move(env);
    o.stdin_mode = input.empty() ? vx::StdinMode::Null : vx::StdinMode::Pipe;
    auto p = vx::Process::start(std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    if (!p) return {};
    if (!input.empty()) {
        EXPECT_TRUE(p->write_all(input));
        // A --session child reads lines until its stdin ends, so without this close it would keep
        // waiting for more and not exit by itself before the deadline.
        p->close_stdin();
    }
    auto c = p->collect(vx::testing::work_deadline());
    EXPECT_TRUE(c);
    if (!c) return {};
    return {c->out, c->err, c->status.code.value_or(-1)};
}

}  // namespace

TEST(Vxinvoke, OneCallThroughTheRealDispatcher) {
    TestHome home;
    // `out` and `err` are compared whole, closing newline included. The row with exit code 2 is
    // the exception: its `err` is left empty and not used.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"get_config", R"({"key":"image.cfg_scale"})"}, 0, "\"1.0\"\n", ""},
        {{"get_config", R"({"key":"image"})"}, 0, "null\n", ""},
        {{"get_config", R"({"key":1})"},
         1,
         "",
         "invalid args `key` for command `get_config`: invalid type: integer `1`, expected a string\n"},
        {{"Flow_run"}, 1, "", "Command Flow_run not found\n"},
        {{"fl"}, 1, "", "Command fl not found\n"},
        {{std::string(29, 'f')}, 1, "", "Command " + std::string(29, 'f') + " not found\n"},
        {{"update_settings", R"({"settings":["k","m"]})"},
         1,
         "",
         "invalid args `settings` for command `update_settings`: invalid length 2, expected struct AppSettings with "
         "3 elements\n"},
        {{"generate_image", R"({"params":["a",null,512,512,4,1.0,null]})"},
         1,
         "",
         "invalid args `params` for command `generate_image`: invalid length 7, expected struct T2IRequest with 13 "
         "elements\n"},
        {{"get_voice_train_statuses", R"({"taskId":"x"})"}, 1, "", "Command get_voice_train_statuses not found\n"},
        {{"flow_kill_process", R"({"pid":-1})"},
         1,
         "",
         "invalid args `pid` for command `flow_kill_process`: invalid value: integer `-1`, expected u32\n"},
        {{"get_config", "{"}, 2, "", ""},
    };
    for (const auto& c : cases) {
        Outcome r = vxinvoke(c.args, home.child_env());
        EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        // What follows the prefix in a parse failure is the JSON parser's own wording, so for exit
        // code 2 only the prefix is pinned.
        if (c.code != 2) EXPECT_EQ(r.err, c.err) << c.args[0];
        else EXPECT_THAT(r.err, ::testing::StartsWith("vxinvoke: arguments are not JSON: "));
    }
}

TEST(Vxinvoke, SettingsPersistInTheDataHomesKernel) {
    TestHome home;
    EXPECT_EQ(vxinvoke({"set_setting", R"({"key":"k","value":"中文"})"}, home.child_env()).out, "null\n");
    Outcome r = vxinvoke({"get_setting", R"({"key":"k"})"}, home.child_env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\"中文\"\n");
    EXPECT_TRUE(fs::exists(home.home() / ".vexlume" / "data.db"));
}

// Three of the lines fail, yet the exit code is 0: a failed call is reported in its own err line
// and the session goes on. `get_settings` has no arguments on its line and runs with an empty
// object.
TEST(Vxinvoke, SessionRunsLinesInOneProcess) {
    TestHome home;
    Outcome r = vxinvoke({"--session"}, home.child_env(),
                     "set_setting {\"key\":\"a\",\"value\":\"1\"}\n"
                     "\n"
                     "get_setting {\"key\":\"a\"}\n"
                     "get_settings\n"
                     "nope {}\n"
                     "get_config {\"key\":1}\n"
                     "get_config {oops\n");
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = std::vector<std::string>();
    for (size_t at = 0; at < r.out.size();) {
        size_t nl = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    // Seven lines go in and six replies come out, because the blank second line is passed over
    // without an answer.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "ok null");
    EXPECT_EQ(lines[1], "ok \"1\"");
    EXPECT_THAT(lines[2], ::testing::StartsWith("ok {\"llm_api_key\":"));
    EXPECT_EQ(lines[3], "err \"Command nope not found\"");
    EXPECT_EQ(lines[4],
              "err \"invalid args `key` for command `get_config`: invalid type: integer `1`, expected a string\"");
    EXPECT_THAT(lines[5], ::testing::StartsWith("err \"vxinvoke: arguments are not JSON: "));
}

TEST(Vxinvoke, EventsFileAndWait) {
    TestHome home;
    fs::path events = home.root() / "events.jsonl";
    Outcome r = vxinvoke({"--events", events.string(), "--wait", "5", "get_config", R"({"key":"db.path"})"},
                     home.child_env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\"~/.vexlume/data.db\"\n");
    // The file is opened before the command runs, so it exists even when no event was emitted. The
    // loop below then has nothing to check and the test still passes.
    ASSERT_TRUE(fs::exists(events));
    // Every line written is one event record.
    std::string text = vx::testing::read_file(events);
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        auto line = vx::json::parse(text.substr(at, nl - at));
        ASSERT_TRUE(line) << text;
        EXPECT_TRUE(line->contains("event") && line->contains("payload")) << text;
        at = nl + 1;
    }
    // A wait that is no number and an option without its value are both usage errors, found while
    // the options are parsed, before any command runs.
    EXPECT_EQ(vxinvoke({"--wait", "soon", "get_settings"}, home.child_env()).code, 2);
    EXPECT_EQ(vxinvoke({"--events"}, home.child_env()).code, 2);
}

// The child gets its usual environment without VEXLUME_HOME, which makes it create a data home of
// its own and remove it before it exits.
TEST(Vxinvoke, TemporaryHomeWhenUnset) {
    TestHome home;
    std::vector<std::string> env;
    for (auto& e : home.child_env())
        if (!e.starts_with("VEXLUME_HOME=")) env.push_back(e);
    // The program places its temporary folder under the system's temporary directory, which TMPDIR
    // sets. Pointing that at the test's root lets the loop at the end look for a leftover folder
    // there.
    env.push_back("TMPDIR=" + home.root().string());
    Outcome r = vxinvoke({"set_setting", R"({"key":"a","value":"b"})"}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(home.home() / ".vexlume"));  // the user's HOME is untouched
    for (const auto& entry : fs::directory_iterator(home.root()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("vxinvoke-")) << entry.path();
}
