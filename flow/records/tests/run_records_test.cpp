// Run records: the exact text of node results, outcomes and events, the
// pretty "result.json" layout, reading outcomes and events back (a table of
// accepted and refused inputs), and the events.jsonl reader.
#include "vx/records/run_records.h"

#include "records_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vx::records {
namespace {

using testing::text_failure_is;
using testing::text_outcome;

// A succeeded node with no error set and cached left at its default, which the tests expect to be
// false. Other tests copy it and change fields, so a new value here shows up in several expected
// texts.
NodeResult sample_result() {
    NodeResult r;
    r.node_id = "n1";
    r.node_type = "image:image.generate";
    r.status = NodeStatus::succeeded;
    // Outputs keep the order of insertion, so "image" has to go in before "meta" to match the
    // expected text.
    r.outputs.insert_or_assign("image", vx::Json("out/a.png"));
    // The keys are out of alphabetical order on purpose of the check: "w" must still come before
    // "seed" once parsed and written, which a sorting map would break.
    r.outputs.insert_or_assign("meta", vx::json::parse(R"({"w":512,"seed":7})").value());
    r.attempts = 1;
    r.elapsed_ms = 1234;
    return r;
}

TEST(RunRecords, WrittenForms) {
    NodeResult plain = sample_result();
    NodeResult failed = plain;
    failed.status = NodeStatus::failed;
    // Empty outputs are still written as {} in a node result, while the error key appears just
    // because it is set in the next statement.
    failed.outputs.clear();
    failed.error = "boom";
    failed.attempts = 3;

    // Node id and type are left empty, as the event concerns the whole run. They are written as ""
    // and not dropped, unlike the unset progress and outputs.
    RunEvent finished;
    finished.t_ms = 1700000000000;
    finished.execution_id = "e1";
    finished.kind = std::string(run_event_kind::run_finished);
    finished.message = std::string(run_finished_message(RunStatus::succeeded));

    // Each event starts as a copy of the one before it, so a field set here carries over into the
    // next unless it is reset.
    RunEvent log = finished;
    log.node_id = "n1";
    log.node_type = "t";
    log.kind = "node_log";
    log.message = "step";
    // A progress that is set but NaN is written as null; one that is not set has no key. The two
    // cases differ in the text.
    log.progress = std::numeric_limits<float>::quiet_NaN();

    RunEvent done = log;
    done.kind = "node_succeeded";
    // Without this the NaN copied from the log event would add "progress":null to the expected
    // text.
    done.progress.reset();
    // Set but empty, so "outputs":{} is written; an event with no outputs set leaves the key out.
    done.outputs = vx::OrderedMap<vx::Json>{};

    // The last row has no literal text: it checks that the failed node gives the same text through
    // the value form as it does directly.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {vx::to_json_text(plain),
         R"({"nodeId":"n1","nodeType":"image:image.generate","status":"succeeded","outputs":{"image":"out/a.png","meta":{"w":512,"seed":7}},"attempts":1,"elapsedMs":1234,"cached":false})"},
        {vx::to_json_text(failed),
         R"({"nodeId":"n1","nodeType":"image:image.generate","status":"failed","outputs":{},"error":"boom","attempts":3,"elapsedMs":1234,"cached":false})"},
        {vx::to_json_text(RunOutcome{"e1", RunStatus::cancelled, {}, std::nullopt, 0}),
         R"({"executionId":"e1","status":"cancelled","nodes":[],"elapsedMs":0})"},
        {vx::to_json_text(finished),
         R"({"tMs":1700000000000,"executionId":"e1","nodeId":"","nodeType":"","kind":"run_finished","message":"工作流执行完成"})"},
        {vx::to_json_text(log),
         R"({"tMs":1700000000000,"executionId":"e1","nodeId":"n1","nodeType":"t","kind":"node_log","message":"step","progress":null})"},
        {vx::to_json_text(done),
         R"({"tMs":1700000000000,"executionId":"e1","nodeId":"n1","nodeType":"t","kind":"node_succeeded","message":"step","outputs":{}})"},
        {vx::json::write(vx::to_json_value(failed)), vx::to_json_text(failed)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The layout indents by two spaces and the text ends at the closing brace, with no newline after
// it.
TEST(RunRecords, ResultFileIsPrettyAndReadsBack) {
    RunOutcome outcome{"e1", RunStatus::failed, {sample_result()}, "节点失败", 98765};
    std::string text = vx::to_json_text_pretty(outcome);
    // Searching backwards from position 0 can match at position 0 alone, so this tests how the
    // text begins without scanning the rest.
    EXPECT_EQ(text.rfind("{\n  \"executionId\": \"e1\",\n", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');

    // Reads from raw characters with an explicit length, so nothing depends on a terminating zero.
    auto back = vx::from_json_bytes<RunOutcome>(std::span<const char>(text.data(), text.size()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, outcome);
    // Equal records could still differ in the order of output keys if equality ignored it; writing
    // the text again checks the order too.
    EXPECT_EQ(vx::to_json_text_pretty(*back), text);

    // A result without error reads back with none and writes the same text again.
    RunOutcome ok{"e2", RunStatus::succeeded, {sample_result()}, std::nullopt, 5};
    // The error key is absent from this text, so the reader has to take a missing optional key as
    // empty and not as a missing field.
    auto again = vx::from_json_text<RunOutcome>(vx::to_json_text(ok));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->nodes[0].error);
    EXPECT_EQ(vx::to_json_text(*again), vx::to_json_text(ok));
}

// The object is left open, without its closing brace, so that outcome_with can add more keys
// before closing it.
constexpr const char* kNode =
    R"({"nodeId":"n","nodeType":"t","status":"succeeded","outputs":{},"attempts":1,"elapsedMs":2,"cached":false)";

// Puts one node into an outcome. node_tail is pasted in as it is, so it must be empty or begin
// with a comma. status is raw JSON and brings its own quotes, which lets a test pass an object
// such as {"failed":null} in its place.
std::string outcome_with(std::string_view node_tail, std::string_view status = "\"succeeded\"") {
    std::string node(kNode);
    node.append(node_tail);
    node += '}';
    return std::string(R"({"executionId":"e","status":)") + std::string(status) + R"(,"nodes":[)" + node +
           R"(],"elapsedMs":3})";
}

// Covers objects, positional arrays and bad numbers. Unknown keys are skipped, but a key given
// twice is refused, and a status has to match in letter case.
TEST(RunRecords, ReadingOutcomes) {
    // Spelled out in full because kNode already ends with the cached key, and a tail can add keys
    // but not take one away.
    std::string without_cached =
        R"({"executionId":"e","status":"succeeded","nodes":[{"nodeId":"n","nodeType":"t","status":"succeeded","outputs":{},"attempts":1,"elapsedMs":2}],"elapsedMs":3})";
    std::string node_status_caps = outcome_with("");
    // The outcome's own status comes first in the text, so the search includes the following
    // "outputs" key to hit the node's status. 11 is the length of succeeded with its two quotes, 9
    // + 2.
    node_status_caps.replace(node_status_caps.find("\"succeeded\",\"outputs\""), 11, "\"Succeeded\"");
    // In the array form each field has a fixed place, so an absent error must be given as null.
    // Leaving it out moves the next value up: in ["n","t","failed",{},1,1,false] the attempts
    // value 1 falls into the error's place and is refused as not a string. 4294967296 is one more
    // than a u32 can hold.
    struct Case {
        std::string text;
        std::string want;  // "ok" or the message before the position
    } cases[] = {
        {outcome_with(""), "ok"},
        {outcome_with(R"(,"log":["x",{"y":1}])"), "ok"},
        {outcome_with("", R"({"failed":null})"), "ok"},
        {without_cached, "missing field `cached`"},
        {outcome_with("", "\"Failed\""),
         "unknown variant `Failed`, expected one of `succeeded`, `failed`, `cancelled`"},
        {node_status_caps,
         "unknown variant `Succeeded`, expected one of `running`, `succeeded`, `cached`, `failed`, "
         "`skipped`, `cancelled`"},
        {outcome_with(R"(,"attempts":2)"), "duplicate field `attempts`"},
        {R"({"executionId":"e","status":"failed","nodes":[["n","t","failed",{},"x",4294967296,1,false]],"elapsedMs":1})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"executionId":"e","status":"failed","nodes":[],"elapsedMs":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"executionId":"e","status":"failed","nodes":[],"elapsedMs":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"(["e","failed",[["n","t","failed",{},"x",1,1,false]],null,7])", "ok"},
        {R"(["e","failed",[["n","t","failed",{},1,1,false]],null,7])",
         "invalid type: integer `1`, expected a string"},
        {R"(["e","failed",[["n","t","failed",{},null,1,1]],null,7])",
         "invalid length 7, expected struct NodeResult with 8 elements"},
        {R"(["e","failed",[],7])", "invalid type: integer `7`, expected a string"},
        {R"(["e","failed",[],null])", "invalid length 4, expected struct RunOutcome with 5 elements"},
        {R"("e")", "invalid type: string \"e\", expected struct RunOutcome"},
    };
    for (const auto& c : cases) {
        std::string got = text_outcome<RunOutcome>(c.text);
        if (c.want == "ok") EXPECT_EQ(got, "ok") << c.text;
        else EXPECT_TRUE(text_failure_is(got, c.want)) << c.text << "\n got: " << got;
    }
}

// The kind is free text when read: "anything_new" is accepted, unlike an unknown status. The
// object form may omit progress and outputs, but the array form must hold all eight elements, with
// null for an empty one; six fail by length and a ninth counts as trailing characters.
TEST(RunRecords, ReadingEvents) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {R"({"tMs":1,"executionId":"e","nodeId":"","nodeType":"","kind":"anything_new","message":""})", "ok"},
        {R"({"tMs":1,"executionId":"e","nodeId":"n","nodeType":"t","kind":"node_log","message":"m","progress":null})", "ok"},
        {R"({"tMs":-1,"executionId":"e","nodeId":"","nodeType":"","kind":"k","message":""})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"tMs":1,"executionId":"e","nodeId":"","nodeType":"","kind":"k"})", "missing field `message`"},
        {R"([1,"e","","","k","m",0.5,{"a":1}])", "ok"},
        {R"([1,"e","","","k","m"])", "invalid length 6, expected struct RunEvent with 8 elements"},
        {R"([1,"e","","","k","m",null,null,9])", "trailing characters"},
    };
    for (const auto& c : cases) {
        std::string got = text_outcome<RunEvent>(c.text);
        if (c.want == "ok") EXPECT_EQ(got, "ok") << c.text;
        else EXPECT_TRUE(text_failure_is(got, c.want)) << c.text << "\n got: " << got;
    }

    // NaN progress is written as null and reads back as no progress.
    RunEvent nan_event;
    // The other fields stay at their defaults, so this also shows that an event of empty strings
    // can be read back. The record itself does not survive unchanged: NaN goes in, an empty
    // optional comes out.
    nan_event.progress = std::nanf("");
    auto back = vx::from_json_text<RunEvent>(vx::to_json_text(nan_event));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->progress);
}

// The reader gives back what it can and reports no error, so a log whose last write was
// interrupted is still usable up to that point.
TEST(RunRecords, EventsFileSkipsLinesThatDoNotRead) {
    RunEvent a;
    a.t_ms = 5;
    a.execution_id = "e";
    a.kind = "node_started";
    a.message = node_attempt_message(1, 3);
    RunEvent b = a;
    b.kind = "node_succeeded";  // same millisecond: file order is kept
    b.message = std::string(run_event_text::node_done);
    b.outputs = vx::OrderedMap<vx::Json>{{"image", vx::Json("x.png")}};
    // An empty line lies between the first two events and the second ends in a carriage return and
    // newline; neither may cost an event or add one.
    std::string file = vx::to_json_text(a) + "\n\n" + vx::to_json_text(b) + "\r\n" + vx::to_json_text(a);
    // Ten bytes from the end are the closing quote and brace, two whole characters of three bytes,
    // and two bytes of a third. The cut therefore leaves both unfinished JSON and a broken UTF-8
    // character.
    file.resize(file.size() - 10);  // the last line is cut mid-way

    auto events = read_run_events(file);
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], a);
    EXPECT_EQ(events[1], b);
    EXPECT_EQ(events[0].message, "第 1/3 次尝试");
    EXPECT_TRUE(read_run_events("").empty());
}

TEST(RunRecords, TextsAndTimeStamps) {
    EXPECT_EQ(run_finished_message(RunStatus::succeeded), "工作流执行完成");
    EXPECT_EQ(run_finished_message(RunStatus::failed), "工作流执行失败");
    EXPECT_EQ(run_finished_message(RunStatus::cancelled), "工作流已取消");
    using namespace std::chrono;
    EXPECT_EQ(unix_millis(system_clock::time_point(milliseconds(1234567))), 1234567u);
    // Part milliseconds are dropped: 1999 microseconds give 1, not 2.
    EXPECT_EQ(unix_millis(system_clock::time_point(microseconds(1999))), 1u);
    // Times before the epoch are clamped to 0 because the result is unsigned.
    EXPECT_EQ(unix_millis(system_clock::time_point(-seconds(5))), 0u);
}

}  // namespace
}  // namespace vx::records
