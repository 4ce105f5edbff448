// The dispatcher through invoke() and dispatch() against a real kernel in a
// test home: the table's shape, name matching, argument decoding and its
// failure texts, the two arms, the managed state and the wired bodies.
#include "vx/reveal/reveal.h"
#include "vx/command/command_messages.h"
#include "vx/dispatch/dispatch_messages.h"
#include "vx/dispatch/command_table.h"
#include "vx/dispatch/dispatch.h"
#include "vx/video/encoder.h"
#include "vx/dispatch/invoke.h"
#include "vx/json.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <thread>

using vx::Json;
using vx::app::invoke;
using vx::testing::TestHome;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Test literals must be valid JSON: value() has no fallback for text that does not parse.
Json parse(std::string_view text) { return vx::json::parse(text).value(); }

// Gives each test its own home, kernel and managed state. The home is declared before the kernel,
// so it is constructed first and destroyed last.
struct Dispatcher : ::testing::Test {
    TestHome home;
    vx::kernel::Kernel kernel;
    void SetUp() override {
        // A failed ASSERT here leaves SetUp at once, so the dispatcher is not given a kernel that
        // did not start.
        ASSERT_TRUE(kernel.init());
        // start_dispatcher() would keep a set already in force, tied to an earlier test's kernel;
        // the restart form replaces it unconditionally.
        vx::app::restart_dispatcher(kernel);
    }
    // Drops the global reference before the fixture's kernel and home are destroyed. An invocation
    // still running holds its own shared pointer to the set.
    void TearDown() override { vx::app::stop_dispatcher(); }

    // The reply as JSON text, or "err: " and the failure text.
    std::string call(std::string_view command, std::string_view args) {
        // invoke() blocks until the answer is in, so synchronous and asynchronous commands look
        // alike here. A text result keeps its JSON quotes, so "err: " at the start can't be
        // mistaken for a value.
        auto r = invoke(command, parse(args));
        return r ? vx::json::write(*r) : "err: " + r.error();
    }
};

// The positional form of an image request with eight of its 13 elements. RequestRecordForms shows
// that a list of seven is refused for its length, while this one decodes.
const std::string kT2I8 = R"(["a cat",null,512,512,4,1.0,null,1])";

}  // namespace

// A plain TEST without the fixture: the table is static data, so it needs neither a kernel nor
// managed state.
TEST(CommandTable, ShapeOfTheOneTable) {
    // Every declared name has its row, in the declared order, once; each row
    // is found under its own name.
    auto table = vx::app::command_table();
    auto declared = vx::app::dispatch_detail::declared_order();
    // An ASSERT rather than an EXPECT, because the loop indexes declared by the table's positions
    // and would run past its end if the sizes differed.
    ASSERT_EQ(table.size(), declared.size());
    std::set<std::string_view> names;
    // the front end's names: lower-case words and digits joined by single underscores
    const std::regex snake_case("[a-z][a-z0-9]*(_[a-z0-9]+)*");
    // The names an injected argument may carry. Such an argument is taken from the managed state,
    // but its key still shows up in failure texts, as ManagedStateMustBeRegistered checks for
    // "kernel" and "q".
    const std::set<std::string_view> injected_keys = {"kernel", "tasks", "state", "svc", "q", "dl", "app"};
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& c = table[i];
        EXPECT_EQ(c.name, declared[i]) << i;
        // The matcher returns the first row whose bytes agree, so a second row of the same name
        // could not be reached.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_TRUE(std::regex_match(c.name.begin(), c.name.end(), snake_case)) << c.name;
        // Compares addresses, not contents. find_command() turns the matched row's offset in
        // commands() into an index into the same vector that command_table() spans, so equal
        // pointers prove the two stay aligned. It also fails for a name outside 3 to 28 bytes,
        // which the matcher refuses.
        EXPECT_EQ(vx::app::find_command(c.name), &c) << c.name;
        std::set<std::string_view> keys;
        for (const auto& a : c.args) {
            // Payload keys must be unique within a command, since two arguments with one key would
            // read the same value. The insert runs before the injected test, so injected keys are
            // recorded too: a payload key that repeats an earlier injected key fails.
            EXPECT_TRUE(keys.insert(a.key).second || a.injected) << c.name << " " << a.key;
            if (a.injected) {
                EXPECT_TRUE(injected_keys.contains(a.key)) << c.name << " " << a.key;
            }
        }
    }

    // Argument order and kinds come from the table as declared.
    const auto* run = vx::app::find_command("flow_run");
    // Stops the test here if the row is gone, since run is dereferenced next.
    ASSERT_TRUE(run);
    std::vector<std::string> order;
    // Folds each argument into "key:kind", so one ElementsAre checks names, kinds and order
    // together. Order matters because decoding reports the first bad argument in declaration
    // order.
    for (const auto& a : run->args) order.push_back(std::string(a.key) + ":" + a.kind);
    EXPECT_THAT(order, ::testing::ElementsAre(
                           "app:app", "kernel:state Kernel", "state:state FlowState", "svc:state ServiceDir",
                           "q:state RunQueue", "graph:struct Graph", "executionId:optional text",
                           "label:optional text", "targets:optional list of text", "refresh:optional boolean",
                           "ephemeral:optional boolean", "quiet:optional boolean", "lowPriority:optional boolean"));

    // A record whose fields are the arguments lists them from its field table.
    const auto* finalize = vx::app::find_command("finalize_video");
    ASSERT_TRUE(finalize);
    order.clear();
    // Adds "?" to an argument that may be left out, so crf reads "crf:optional u32?" while total
    // reads "total:f64".
    for (const auto& a : finalize->args) order.push_back(std::string(a.key) + ":" + a.kind + (a.required ? "" : "?"));
    EXPECT_THAT(order, ::testing::ElementsAre(
                           "video:text", "audioTracks:list of struct AudioTrackSpec", "subs:list of struct SubSpec",
                           "overlays:list of struct OverlaySpec", "total:f64", "out:text", "videoMuted:boolean",
                           "crf:optional u32?", "audioBitrate:optional text?", "sampleRate:optional u32?",
                           "loudness:optional f64?"));
}

// Names are compared byte for byte, with no trimming, case folding or prefix match.
TEST_F(Dispatcher, NamesMatchWholeAndExactly) {
    // One byte more than the longest name the matcher looks at, 28, so it is refused on length
    // alone.
    const std::string long29(29, 'a');
    // "ab" and the empty name fall below the minimum of 3 bytes. "Flow_run" has the same 8 bytes
    // in length as flow_run, so it gets as far as the byte comparison. c_str() gives the braced
    // list a single element type, const char*.
    for (std::string name : {"Flow_run", "flow_run ", "flow_runs", " flow_run", "ab", "", long29.c_str(),
                             "plugin:event|listen", "version", "FLOW_RUN"}) {
        // dispatch() returns false for these without calling the answer, and invoke() builds this
        // text itself.
        EXPECT_EQ(call(name, "{}"), "err: Command " + name + " not found") << name;
    }
    // The arm of flow_run is reached: its first payload argument is missing.
    EXPECT_EQ(call("flow_run", "{}"),
              "err: invalid args `graph` for command `flow_run`: command flow_run missing required key graph");
    // The three-element request decodes, so the failure comes from the command's body: the test
    // home has no such plugin registered.
    EXPECT_EQ(call("t2i", R"({"request":["p",null,null]})"),
              "err: 加载插件 plugin-image 失败: Plugin 'plugin-image': not registered");
}

// Pins the exact failure texts of argument decoding, which callers receive unchanged through
// invoke().
TEST_F(Dispatcher, ArgumentDecodingTexts) {
    // The arguments decode and the command's own body answers.
    const std::string kReachesBody = "<body>";
    // Each row is a command, its arguments as JSON text and the expected result of call(). The pid
    // rows straddle the u32 limit: 4294967295 is 2^32 - 1 and decodes, 4294967296 is refused.
    const struct {
        const char* command;
        const char* args;
        std::string want;
    } cases[] = {
        {"get_config", R"({"key":"image.cfg_scale"})", R"("1.0")"},
        {"get_config", R"({"key":"image"})", "null"},
        {"get_config", R"({"key":1})",
         "err: invalid args `key` for command `get_config`: invalid type: integer `1`, expected a string"},
        {"get_config", R"({"key":null})",
         "err: invalid args `key` for command `get_config`: invalid type: null, expected a string"},
        {"get_config", R"({"Key":"db.path"})",
         "err: invalid args `key` for command `get_config`: command get_config missing required key key"},
        {"get_config", R"({"key":"image.cfg_scale","extra":{"x":1}})", R"("1.0")"},
        // Integer kinds.
        {"flow_kill_process", R"({"pid":15.0})",
         "err: invalid args `pid` for command `flow_kill_process`: invalid type: floating point `15.0`, expected u32"},
        {"flow_kill_process", R"({"pid":-1})",
         "err: invalid args `pid` for command `flow_kill_process`: invalid value: integer `-1`, expected u32"},
        {"flow_kill_process", R"({"pid":4294967296})",
         "err: invalid args `pid` for command `flow_kill_process`: invalid value: integer `4294967296`, expected u32"},
        {"flow_kill_process", R"({"pid":4294967295})", kReachesBody},
        {"flow_kill_process", R"({"pid":"1"})",
         "err: invalid args `pid` for command `flow_kill_process`: invalid type: string \"1\", expected u32"},
        // Optional arguments: null is not given; a wrong value still fails.
        {"flow_set_vram_budget", R"({"gb":null})", kReachesBody},
        {"flow_set_vram_budget", R"({"gb":2.5})",
         "err: invalid args `gb` for command `flow_set_vram_budget`: invalid type: floating point `2.5`, expected u32"},
        {"audio_peaks", R"({"path":"a.wav","buckets":null})", "err: 文件不存在: a.wav"},
        // With two bad arguments only the first in declaration order is reported.
        {"extract_clip_audio", R"({"duration":"x","start":"y","videoPath":1})",
         "err: invalid args `videoPath` for command `extract_clip_audio`: invalid type: integer `1`, expected a string"},
        {"extract_clip_audio", R"({"videoPath":"v.mp4","start":"0"})",
         "err: invalid args `start` for command `extract_clip_audio`: invalid type: string \"0\", expected f64"},
        // Lists, bytes and records.
        {"flow_write_mask", R"({"bytes":[1,256]})",
         "err: invalid args `bytes` for command `flow_write_mask`: invalid value: integer `256`, expected u8"},
        {"flow_write_mask", R"({"bytes":"abc"})",
         "err: invalid args `bytes` for command `flow_write_mask`: invalid type: string \"abc\", expected a sequence"},
        {"update_settings", R"({"settings":["k","m"]})",
         "err: invalid args `settings` for command `update_settings`: invalid length 2, expected struct AppSettings "
         "with 3 elements"},
        {"update_settings", R"({"settings":"k"})",
         "err: invalid args `settings` for command `update_settings`: invalid type: string \"k\", expected struct "
         "AppSettings"},
        {"finalize_video",
         R"({"video":"v","audioTracks":[],"subs":[],"overlays":[],"total":1,"out":"o"})",
         "err: invalid args `videoMuted` for command `finalize_video`: command finalize_video missing required key "
         "videoMuted"},
        {"transcode_video", R"({"input":"a","output":"b","width":1,"height":"x"})",
         "err: invalid args `height` for command `transcode_video`: invalid type: string \"x\", expected u32"},
        {"transcode_video", R"({"input":"a","output":"b","width":1,"height":1})",
         "err: invalid args `fps` for command `transcode_video`: command transcode_video missing required key fps"},
        {"transcode_video", R"({"input":"a","output":"b","width":1,"height":1,"fps":1,"crf":null,"kfPoints":{}})",
         "err: invalid args `kfPoints` for command `transcode_video`: invalid type: map, expected a sequence"},
        {"generator_publish", R"({"name":"g","doc":{"a":1}})",
         "err: invalid args `doc` for command `generator_publish`: invalid type: map, expected a string"},
        {"studio_save_project", R"({"path":"p","doc":null})", "err: 工程内容必须是 JSON 对象"},
    };
    for (const auto& c : cases) {
        // For these rows what the body answers is not pinned, just that decoding let the call
        // through. The marker is compared here and is not an expected reply.
        if (c.want == kReachesBody)
            EXPECT_THAT(call(c.command, c.args), Not(HasSubstr("invalid args"))) << c.command << " " << c.args;
        else
            EXPECT_EQ(call(c.command, c.args), c.want) << c.command << " " << c.args;
    }

    // Past 2^64 the JSON reader holds a floating-point number.
    EXPECT_THAT(call("flow_kill_process", R"({"pid":18446744073709551616})"),
                HasSubstr("invalid args `pid` for command `flow_kill_process`: invalid type: floating point `"));
}

// One record argument in its array and object forms, with the length limits, the order in which
// faults are reported, and unknown members such as "Width" and "zzz" being ignored.
TEST_F(Dispatcher, RequestRecordForms) {
    // Splices the value in as raw JSON, so a row can pass an array, an object or a bare true.
    auto params = [](const std::string& value) { return R"({"params":)" + value + "}"; };
    // The prefix shared by the decode failures below; the rows add just the part that differs.
    const std::string wrap = "err: invalid args `params` for command `generate_image`: ";
    const struct {
        std::string params;
        std::string want;
    } cases[] = {
        {R"(["a",null,512,512,4,1.0,null])", wrap + "invalid length 7, expected struct T2IRequest with 13 elements"},
        {kT2I8, "task"},
        {R"(["a",null,512,512,4,1.0,null,1,null,null,null,[],null,9])",
         wrap + "invalid length 14, expected fewer elements in array"},
        // Object form: the first bad member is reported before a missing field.
        {R"({"prompt":1})", wrap + "invalid type: integer `1`, expected a string"},
        {R"({"prompt":"a"})", wrap + "missing field `width`"},
        {R"({"prompt":"a","width":512,"height":512,"steps":4,"cfg_scale":1,"count":1,"Width":"x","zzz":[1]})",
         "task"},
        {"true", wrap + "invalid type: boolean `true`, expected struct T2IRequest"},
    };
    // "task": the call decoded and started an image task.
    for (const auto& c : cases) {
        // A task id differs from run to run, so rows marked "task" check just the start of the
        // reply.
        const std::string got = call("generate_image", params(c.params));
        if (c.want == "task")
            EXPECT_THAT(got, ::testing::StartsWith(R"({"taskId":")")) << c.params;
        else
            EXPECT_EQ(got, c.want) << c.params;
    }
    // The accepted rows started tasks that outlive their replies. Waiting here lets them finish
    // before TearDown drops the state and the fixture's home goes away.
    vx::app::wait_background_idle(vx::testing::work_limit());
    // Without the params key the failure names the missing argument, not a field of the record.
    EXPECT_EQ(call("generate_image", "{}"),
              "err: invalid args `params` for command `generate_image`: command generate_image missing required key "
              "params");
}

// A channel argument is a string of a fixed prefix and a number. A bad one is reported with a text
// of its own, without the "invalid args" prefix.
TEST_F(Dispatcher, ChannelArguments) {
    // Valid parameters, so that a failure below comes from the channel or, for the well-formed
    // one, from the body finding no plugin.
    const std::string tts = R"({"text":"hi","voice":"v","speed":1})";
    const struct {
        std::string channel;
        std::string want;
    } cases[] = {
        {R"("__CHANNEL__:7")", "err: 加载插件 plugin-tts 失败: Plugin 'plugin-tts': not registered"},
        {R"("nope")", "err: invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format"},
        {R"("__CHANNEL__:")", "err: invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
        {R"("__CHANNEL__:1x")", "err: invalid channel value `__CHANNEL__:1x`, expected a string in the `__CHANNEL__:ID` format"},
        {"7", "err: invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
    };
    for (const auto& c : cases) {
        // The channel is spliced in unquoted; the string rows carry their own quotes and the last
        // row passes the bare number 7.
        std::string args = R"({"params":)" + tts + R"(,"channel":)" + c.channel + "}";
        EXPECT_EQ(call("synthesize_tts_stream", args), c.want) << c.channel;
    }
}

TEST_F(Dispatcher, RawBytesPayload) {
    // Goes to dispatch() directly because invoke() fills in payload.args and has no way to pass
    // bytes. The answer refers to this frame, which f.get() keeps alive until the answer has come.
    auto raw = [](std::string_view command) {
        vx::app::Payload p;
        // With raw set, the NUL check on path keys is skipped and arguments can't be looked up by
        // key.
        p.raw = "\x01\x02";
        std::promise<vx::app::Reply> done;
        auto f = done.get_future();
        EXPECT_TRUE(vx::app::dispatch(command, std::move(p), [&](vx::app::Reply r) { done.set_value(std::move(r)); }));
        auto r = f.get();
        return r ? vx::json::write(*r) : "err: " + r.error();
    };
    // A bytes payload gets its own text, distinct from that of a key missing in a JSON object.
    EXPECT_EQ(raw("get_config"),
              "err: invalid args `key` for command `get_config`: command get_config expected a value for key key but "
              "the IPC call used a bytes payload");
    EXPECT_EQ(raw("get_settings").substr(0, 1), "{");  // nothing to read: the body runs
}

TEST_F(Dispatcher, ArmsAndAnswers) {
    // Synchronous: answered on the calling thread before dispatch returns.
    std::thread::id answered_on;
    // A plain bool is enough: a synchronous command calls the answer on this thread, before
    // dispatch() returns.
    bool answered = false;
    vx::app::Payload p;
    p.args = parse(R"({"hardware":true})");
    // set_encoder_pref stands for the synchronous arm and get_config, further down, for the
    // asynchronous one. Changing either command's mode in the table breaks this test.
    ASSERT_TRUE(vx::app::dispatch("set_encoder_pref", std::move(p), [&](vx::app::Reply r) {
        answered = r.has_value();
        answered_on = std::this_thread::get_id();
    }));
    EXPECT_TRUE(answered);
    EXPECT_EQ(answered_on, std::this_thread::get_id());

    // Asynchronous: decoded on a pool thread; the decode failure arrives later.
    std::promise<std::pair<std::thread::id, vx::app::Reply>> later;
    // The answer comes from another thread, so the promise carries both the thread id and the
    // reply back and orders them before the checks.
    auto f = later.get_future();
    vx::app::Payload bad;
    bad.args = parse(R"({"key":1})");
    // Returns true although the key is a number: dispatch() reports just that the name is known,
    // and the bad argument surfaces in the answer.
    ASSERT_TRUE(vx::app::dispatch("get_config", std::move(bad), [&](vx::app::Reply r) {
        later.set_value({std::this_thread::get_id(), std::move(r)});
    }));
    auto [thread, reply] = f.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    // error() may be called only on a failed reply, so the test must stop here if the call
    // succeeded.
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), HasSubstr("expected a string"));

    // An unknown name drops the answer without calling it; the lambda fails the test if it is ever
    // run.
    EXPECT_FALSE(vx::app::dispatch("nope", {}, [](vx::app::Reply) { ADD_FAILURE() << "answered"; }));
}

// Several threads share one managed state. Each call must be answered once with success, and its
// value must be readable straight afterwards.
TEST_F(Dispatcher, FiftyConcurrentAsyncCallsAnswerOnceEach) {
    constexpr int kCalls = 50, kThreads = 8;
    // Sized at construction because atomics can't be moved, which rules out growing the vector
    // later. Each counter starts at zero.
    std::vector<std::atomic<int>> answers(kCalls);
    // Plain strings need no lock: each index is claimed by a single thread, and the main thread
    // reads them after the joins.
    std::vector<std::string> values(kCalls);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // The atomic increment hands each index to one thread. Each of the 8 threads stops on
            // its first index of 50 or more, so next ends at 58.
            for (int i = next++; i < kCalls; i = next++) {
                std::string key = fmt::format("k{}", i);
                vx::app::Payload p;
                p.args = Json{{"key", key}, {"value", fmt::format("v{}", i)}};
                std::promise<void> done;
                auto f = done.get_future();
                // i is captured by value, the rest by reference. The wait below keeps done and
                // this frame alive until the answer has signalled.
                vx::app::dispatch("set_setting", std::move(p), [&, i](vx::app::Reply r) {
                    // Counts successful replies only, so a failed call leaves 0 and is caught by
                    // the check for 1 at the end.
                    if (r) ++answers[i];
                    done.set_value();
                });
                // The write must have been answered before the read starts, or the read could miss
                // it.
                f.wait();
                auto got = invoke("get_setting", Json{{"key", key}});
                if (got && got->is_string()) values[i] = got->get<std::string>();
            }
        });
    // The joins make the threads' writes to values visible here; reading earlier would be a data
    // race.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(answers[i].load(), 1) << i;
        EXPECT_EQ(values[i], fmt::format("v{}", i));
    }
}

// Injected arguments depend on the managed state, while matching and commands without state do
// not.
TEST_F(Dispatcher, ManagedStateMustBeRegistered) {
    // Leaves the global pointer null, so commands run with no registry at all. TearDown stops it
    // again, which just stores null once more.
    vx::app::stop_dispatcher();
    // The payload is valid, so the failure is about the injected kernel, named by its argument
    // key.
    EXPECT_EQ(call("get_config", R"({"key":"db.path"})"),
              "err: " + fmt::format(vx::app::msg::kStateNotManaged, "kernel", "get_config"));
    EXPECT_EQ(call("flow_list_queue", "{}"),
              "err: " + fmt::format(vx::app::msg::kStateNotManaged, "q", "flow_list_queue"));
    // Commands that take no state still run.
    EXPECT_THAT(call("read_text_file", R"({"path":"/nonexistent/x"})"), HasSubstr("(os error 2)"));
    // start_dispatcher builds the set once; a second call keeps it.
    vx::app::start_dispatcher(kernel);
    // This kernel is never initialised. The second start must leave the first set in force, and
    // the setting written and read back below goes through it.
    vx::kernel::Kernel other;
    vx::app::start_dispatcher(other);
    EXPECT_EQ(call("set_setting", R"({"key":"a","value":"b"})"), "null");
    EXPECT_EQ(call("get_setting", R"({"key":"a"})"), R"("b")");
}

TEST_F(Dispatcher, WiredBodies) {
    // A setting that was never written reads as null, not as a failure.
    EXPECT_EQ(call("get_setting", R"({"key":"never"})"), "null");
    EXPECT_EQ(call("set_setting", R"({"key":"k","value":"1"})"), "null");
    // Writing the same key again replaces the value, so the read gives "2".
    EXPECT_EQ(call("set_setting", R"({"key":"k","value":"2"})"), "null");
    EXPECT_EQ(call("get_setting", R"({"key":"k"})"), R"("2")");

    // The object form of the record that ArgumentDecodingTexts refuses as a list of two; here all
    // three members are given.
    EXPECT_EQ(call("update_settings", R"({"settings":{"llm_api_key":"","llm_model":"","llm_base_url":""}})"), "null");
    EXPECT_EQ(call("get_settings", "{}"), R"({"llm_api_key":"","llm_model":"","llm_base_url":""})");

    EXPECT_THAT(call("get_plugins", "{}"), ::testing::StartsWith("["));
    // The value comes back as configured, with "~" not expanded to a folder.
    EXPECT_EQ(call("get_config", R"({"key":"db.path"})"), R"("~/.vexlume/data.db")");
    auto info = invoke("data_home_info", Json::object());
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["custom"], false);
    // A relative folder is refused by the command's body with a text asking for a full path; the
    // argument itself decodes as a string.
    EXPECT_EQ(call("set_data_home", R"({"path":"relative/dir"})"), "err: 请填写完整路径（例如 /mnt/data/Brindlewick）");

    auto file = home.root() / "note.txt";
    Json write = {{"path", file.string()}, {"content", "第一行\n"}};
    ASSERT_TRUE(invoke("write_text_file", write));
    auto read = invoke("read_text_file", Json{{"path", file.string()}});
    ASSERT_TRUE(read);
    // The text comes back whole, with its multi-byte characters and final newline.
    EXPECT_EQ(*read, "第一行\n");
    // Decoding fails on the absent content before the body could write to "x".
    EXPECT_THAT(call("write_text_file", R"({"path":"x"})"), HasSubstr("missing required key content"));
}

TEST_F(Dispatcher, NulInAPathArgumentIsRefusedBeforeTheCommandRuns) {
    const auto dir = home.root();
    // The path as far as the NUL names this real file, so a path cut short would read or overwrite
    // it and the test would notice.
    vx::testing::write_file(dir / "a", "keep");
    const std::string a = (dir / "a").string();
    // The text-file commands report a NUL as a path that names nothing, in the system's wording
    // for ENOENT; the other commands name the offending key.
    const std::string not_found = "err: No such file or directory (os error 2)";
    // The strings are built with explicit lengths because a constructor from a plain literal stops
    // at the first NUL: "/usr/bin/ffmpeg" is 15 bytes, and the NUL and "x" make 17. The
    // concat_videos row puts the bad path second, so the whole list has to be searched.
    struct Case {
        std::string_view command;
        Json args;
        std::string expected;
    } cases[] = {
        {"read_text_file", {{"path", a + std::string("\0.srt", 5)}}, not_found},
        {"write_text_file", {{"path", a + std::string("\0b", 2)}, {"content", "gone"}}, not_found},
        {"set_ffmpeg_path", {{"path", std::string("/usr/bin/ffmpeg\0x", 17)}},
         "err: " + fmt::format(vx::app::msg::kNulInPath, "path", "set_ffmpeg_path")},
        {"concat_videos", {{"parts", Json::array({a, a + std::string("\0", 1)})}},
         "err: " + fmt::format(vx::app::msg::kNulInPath, "parts", "concat_videos")},
    };
    for (const auto& c : cases) {
        // Calls invoke() with ready-made Json values, so the NUL bytes need no escaping through
        // JSON text as call() would require.
        auto r = invoke(c.command, c.args);
        EXPECT_EQ(r ? vx::json::write(*r) : "err: " + r.error(), c.expected) << c.command;
    }
    EXPECT_EQ(vx::testing::read_file(dir / "a"), "keep");  // "a\0b" did not overwrite "a"
    // The refused set_ffmpeg_path stored nothing, not even the part before the NUL.
    EXPECT_EQ(call("get_setting", R"({"key":"ffmpeg_path"})"), "null");
}

TEST_F(Dispatcher, EncoderPreference) {
    // Starts from true, so a rejected call that still changed the preference to false would show
    // in the checks below.
    vx::app::video::set_prefer_hardware_encoder(true);
    EXPECT_EQ(call("set_encoder_pref", R"({"hardware":"false"})"),
              "err: invalid args `hardware` for command `set_encoder_pref`: invalid type: string \"false\", expected "
              "a boolean");
    EXPECT_TRUE(vx::app::video::prefer_hardware_encoder());
    // A missing argument is a failure and doesn't fall back to a default that would reset the
    // preference.
    EXPECT_THAT(call("set_encoder_pref", "{}"), HasSubstr("missing required key hardware"));
    EXPECT_TRUE(vx::app::video::prefer_hardware_encoder());
    EXPECT_EQ(call("set_encoder_pref", R"({"hardware":false})"), "null");
    EXPECT_FALSE(vx::app::video::prefer_hardware_encoder());
    // Shows the switch works in both directions and leaves the preference at the value set at the
    // start.
    EXPECT_EQ(call("set_encoder_pref", R"({"hardware":true})"), "null");
    EXPECT_TRUE(vx::app::video::prefer_hardware_encoder());
}

// Background work counts from the moment it is spawned until its function returns.
TEST(BackgroundWork, CountedUntilItEnds) {
    std::promise<void> release;
    // A shared future can be copied, so the task holds its own handle to the gate.
    auto gate = release.get_future().share();
    vx::app::spawn_background("bg-test", [gate] { gate.wait(); });
    // Exactly 1 means no other background work may be running, so a test that starts some must
    // wait for it, as RequestRecordForms does.
    EXPECT_EQ(vx::app::background_tasks(), 1u);
    // The gate is still shut, so the task can't end and the 20 ms wait must run out and return
    // false.
    EXPECT_FALSE(vx::app::wait_background_idle(std::chrono::milliseconds(20)));
    // Opens the gate; without this the task would block and the next wait could not succeed.
    release.set_value();
    EXPECT_TRUE(vx::app::wait_background_idle(vx::testing::work_limit()));
    EXPECT_EQ(vx::app::background_tasks(), 0u);
}
