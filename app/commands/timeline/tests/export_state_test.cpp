// The task table, the cancel set with its stop sources, and the two editor
// events as a listener of the event hub receives them.
#include "vx/timeline/export_state.h"

#include "vx/timeline/timeline_messages.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vx::app::timeline {
namespace {

struct Events {
    std::vector<Event> got;
    std::mutex mu;
    uint64_t id;
    Events() : id(events().listen([this](const Event& e) {
        std::lock_guard lock(mu);
        if (e.name.starts_with("editor://")) got.push_back(e);
    })) {}
    ~Events() { events().unlisten(id); }
};

TEST(ExportState, RecordsFromRegistrationToTheirEnds) {
    SynthesisState state;
    EXPECT_EQ(state.tasks->get("nope"), std::nullopt);
    state.tasks->put(new_export_task("t"));
    auto fresh = state.tasks->get("t");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(vx::to_json_text(*fresh), R"({"taskId":"t","state":"running","progress":0.0,"msg":"已排队"})");

    // The failed record keeps the progress reached so far, 0.5, while the error text replaces
    // "half" as the message and also fills the error field.
    state.tasks->set_progress("t", 0.5, "half");
    state.tasks->fail("t", "boom");
    EXPECT_EQ(vx::to_json_text(*state.tasks->get("t")),
              R"({"taskId":"t","state":"failed","progress":0.5,"msg":"boom","error":"boom"})");

    state.tasks->put(new_export_task("t"));  // a new registration replaces the record
    // Finishing sets progress to 1.0 by itself; the new record started at 0.0 and had no progress
    // call.
    state.tasks->finish("t", VideoInfo{"/o/final.mp4", 8, 6, 25, 2.5});
    EXPECT_EQ(vx::to_json_text(*state.tasks->get("t")),
              R"({"taskId":"t","state":"done","progress":1.0,"msg":"完成","result":{"path":"/o/final.mp4",)"
              R"("width":8,"height":6,"fps":25,"durationSec":2.5}})");

    state.tasks->put(new_export_task("c"));
    state.tasks->cancel("c");
    EXPECT_EQ(vx::to_json_text(*state.tasks->get("c")),
              R"({"taskId":"c","state":"cancelled","progress":0.0,"msg":"已取消"})");
    state.tasks->fail("gone", "x");  // no record: nothing happens
    EXPECT_EQ(state.tasks->get("gone"), std::nullopt);
}

TEST(ExportState, CancelStopsRunningExportsAndTheNextOne) {
    ExportCancels cancels;
    auto a = cancels.attach("id");
    auto other = cancels.attach("other");
    EXPECT_FALSE(a.stop_requested());
    cancels.request("id");
    EXPECT_TRUE(a.stop_requested());
    EXPECT_FALSE(other.stop_requested());
    // Detaching the token leaves the id marked as cancelled, which the next checks rely on.
    cancels.detach("id", a);

    // A cancel that found nothing running waits for the next export of the id.
    EXPECT_TRUE(cancels.contains("id"));
    EXPECT_TRUE(cancels.attach("id").stop_requested());
    cancels.erase("id");
    EXPECT_FALSE(cancels.attach("id").stop_requested());
}

TEST(ExportState, EventsCarryTheTaskIdAndNullForTheMissing) {
    Events seen;
    SynthesisState state;
    state.tasks->put(new_export_task("e"));
    ExportContext ctx{AppHandle{}, "e", state.tasks, state.cancels};
    ctx.progress(0.25, "step");
    // JSON has no NaN, so the payload must carry null here, yet the message still reaches the task
    // table.
    ctx.progress(std::nan(""), "odd");
    ctx.done("failed", std::nullopt);
    ctx.done("done", std::string("/x.mp4"));
    // Declared after the listener object, the lock is released before that object unregisters and
    // destroys its mutex.
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.got.size(), 4u);
    EXPECT_EQ(seen.got[0].name, kProgressEvent);
    EXPECT_EQ(vx::json::write(seen.got[0].payload), R"({"taskId":"e","progress":0.25,"msg":"step"})");
    EXPECT_EQ(vx::json::write(seen.got[1].payload), R"({"taskId":"e","progress":null,"msg":"odd"})");
    EXPECT_EQ(seen.got[2].name, kDoneEvent);
    EXPECT_EQ(vx::json::write(seen.got[2].payload), R"({"taskId":"e","state":"failed","path":null})");
    EXPECT_EQ(vx::json::write(seen.got[3].payload), R"({"taskId":"e","state":"done","path":"/x.mp4"})");
    EXPECT_EQ(state.tasks->get("e")->msg, "odd");
}

}  // namespace
}  // namespace vx::app::timeline
