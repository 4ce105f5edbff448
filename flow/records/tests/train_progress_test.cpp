// LoRA progress updates applied to the training task table: a table of update
// sequences and the task row each leaves behind, updates for unknown tasks,
// and the reporter's fixed answers.
#include "vx/records/train_progress.h"

#include <gtest/gtest.h>

#include <limits>

#include <vector>

namespace vx::records {
namespace {

// The phase, progress, loss, step and steps set here differ from every value the updates below
// write to those fields, so a field wrongly changed or wrongly left alone shows up in the row
// comparison.
LoraTrainTask seeded_task() {
    LoraTrainTask t;
    t.taskId = "t1";
    t.status = "running";
    t.phase = "准备";
    t.progress = 0.3f;
    t.loss = 0.9f;
    t.step = 3;
    t.steps = 10;
    t.outPath = "out/lora.safetensors";
    return t;
}

// A bystander row: it must still equal a fresh copy after the updates, which shows that they reach
// only the row whose id the reporter was given.
LoraTrainTask idle_task() {
    LoraTrainTask t;
    t.taskId = "t2";
    t.status = "running";
    return t;
}

// Because the counts are set, apply_update ignores the text and writes kTrainingPhase; "step line"
// must never turn up as a phase.
TrainProgress step(float progress, float loss, uint32_t done, uint32_t all) {
    return TrainProgress{progress, loss, "step line", std::pair{done, all}};
}
// Without progress, loss or counts only the phase can change, and the text replaces it even when
// empty.
TrainProgress phase(std::string_view text) { return TrainProgress{std::nullopt, std::nullopt, text, std::nullopt}; }

TEST(TrainProgressUpdates, SequencesLeaveTheTaskRow) {
    struct Case {
        const char* name;
        // Applied in order through one reporter. In "phase after steps" the second step overwrites
        // 0.2 and 20 with 0.4 and 40, and the closing phase line leaves those numbers standing.
        std::vector<TrainProgress> updates;
        // Each lambda names just the fields that must change; the rest stay as seeded. In
        // "progress above 1", 1.7 is clamped to 1.0, while the counts 120 of 100 are stored as
        // given.
        void (*expect)(LoraTrainTask&);  // applied to the seeded task
    } cases[] = {
        {"step update", {step(0.1f, 0.25f, 10, 100)},
         [](LoraTrainTask& t) { t.phase = "训练中"; t.progress = 0.1f; t.step = 10; t.steps = 100; t.loss = 0.25f; }},
        {"phase update keeps the numbers", {phase("编码 T5 文本")}, [](LoraTrainTask& t) { t.phase = "编码 T5 文本"; }},
        {"phase after steps", {step(0.2f, 0.5f, 20, 100), step(0.4f, 0.4f, 40, 100), phase("初始化 LoRA")},
         [](LoraTrainTask& t) { t.phase = "初始化 LoRA"; t.progress = 0.4f; t.step = 40; t.steps = 100; t.loss = 0.4f; }},
        {"progress above 1", {step(1.7f, 0.1f, 120, 100)},
         [](LoraTrainTask& t) { t.phase = "训练中"; t.progress = 1.0f; t.step = 120; t.steps = 100; t.loss = 0.1f; }},
        {"progress below 0", {TrainProgress{-0.2f, std::nullopt, "", std::nullopt}},
         [](LoraTrainTask& t) { t.phase = ""; t.progress = 0.0f; }},
        {"empty phase text", {phase("")}, [](LoraTrainTask& t) { t.phase = ""; }},
    };
    for (const auto& c : cases) {
        // A new table for each case, so no row carries over from the case before.
        auto table = std::make_shared<TrainState>();
        table->tasks["t1"] = seeded_task();
        table->tasks["t2"] = idle_task();
        auto reporter = apply_lora_train_progress("t1", table);
        for (const auto& u : c.updates) reporter.on_progress(u);
        LoraTrainTask want = seeded_task();
        c.expect(want);
        EXPECT_TRUE(table->tasks["t1"] == want) << c.name << ": phase " << table->tasks["t1"].phase;
        EXPECT_TRUE(table->tasks["t2"] == idle_task()) << c.name;
    }
}

TEST(TrainProgressUpdates, UnknownTaskAndFixedAnswers) {
    auto table = std::make_shared<TrainState>();
    // The update must be dropped without creating a row, which is why the table has to stay empty.
    apply_lora_train_progress("t1", table).on_progress(step(0.5f, 0.1f, 1, 2));  // empty table
    EXPECT_TRUE(table->tasks.empty());

    table->tasks["t1"] = seeded_task();
    auto other = apply_lora_train_progress("T1", table);  // ids compare byte for byte
    other.on_progress(step(0.5f, 0.1f, 1, 2));
    other.on_trainer_started(4242);
    EXPECT_TRUE(table->tasks["t1"] == seeded_task());
    // Asked several times, as the answer must not change from one call to the next.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(other.is_cancelled());

    // The reporter keeps the table alive after its other holders let go.
    auto reporter = apply_lora_train_progress("t1", table);
    // A weak pointer adds no owner, so after the reset below lock() can succeed only through the
    // reporter's own share.
    std::weak_ptr<TrainState> weak = table;
    table.reset();
    reporter.on_progress(phase("加载 FLUX 模型"));
    auto held = weak.lock();
    // ASSERT rather than EXPECT: the next line dereferences the pointer.
    ASSERT_TRUE(held);
    EXPECT_EQ(held->tasks["t1"].phase, "加载 FLUX 模型");
}

// Both task records share their keys and order but for the output key;
// floats are written in their shortest form, non-finite ones as null.
TEST(TrainTaskRecords, JsonForms) {
    // The absent loss and error must be written as null, not dropped, and a zero progress keeps
    // its decimal point.
    LoraTrainTask lora{"id", "running", "启动训练器", 0.0f, std::nullopt, 0, 100, "/o.safetensors", std::nullopt};
    EXPECT_EQ(vx::to_json_text(lora),
              R"({"taskId":"id","status":"running","phase":"启动训练器","progress":0.0,"loss":null,"step":0,)"
              R"("steps":100,"outPath":"/o.safetensors","error":null})");
    auto voices = std::make_shared<VoiceTrainState>();
    voices->tasks["v"] = VoiceTrainTask{"v", "running", "启动训练器", 0.0f, std::nullopt, 0, 10, "/voice", std::nullopt};
    VoiceTrainProgress reporter("v", voices);
    // Only progress is bounded on the way in, so the NaN loss is stored in the row and becomes
    // null when written.
    reporter.on_progress({0.5f, std::numeric_limits<float>::quiet_NaN(), "step 5/10  loss NaN", std::pair{5u, 10u}});
    // Changes the phase alone; progress 0.5 and step 5 of 10 in the expected text come from the
    // update before.
    reporter.on_progress({std::nullopt, std::nullopt, "初始化训练器", std::nullopt});
    apply_voice_train_update(*voices, "missing", {1.0f, 1.0f, "x", std::nullopt});
    EXPECT_EQ(voices->tasks.size(), 1u);
    EXPECT_EQ(vx::to_json_text(voices->tasks["v"]),
              R"({"taskId":"v","status":"running","phase":"初始化训练器","progress":0.5,"loss":null,"step":5,)"
              R"("steps":10,"outDir":"/voice","error":null})");
    // Set on the row directly, since an update would clamp infinity to 1 and the writer would
    // never see it.
    voices->tasks["v"].progress = std::numeric_limits<float>::infinity();
    EXPECT_NE(vx::to_json_text(voices->tasks["v"]).find(R"("progress":null)"), std::string::npos);
}

}  // namespace
}  // namespace vx::records
