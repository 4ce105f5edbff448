// IndexTTS fine-tuning in a temporary data home with the stand-in trainer
// installed where the program looks for it: the plan check, the manifest,
// the trainer's command lines and progress, the task record, the voice
// export with its clean-up, and the voice folders read back.
#include "vx/indextts_train/indextts_train.h"

#include "vx/events/events.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/train/trained_voices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vx::app::indextts_train {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Keeps every update the job reports.
struct RecordingSink : TrainSink {
    // The text is copied into an owned string so that a test can still read it after the job has
    // returned. The loss is not recorded.
    struct Seen {
        std::string phase;
        std::optional<float> progress;
        std::optional<std::pair<uint32_t, uint32_t>> counts;
    };
    std::vector<Seen> seen;
    // Gets one entry per trainer process started, so its size tells how many steps ran.
    std::vector<uint32_t> pids;
    void on_progress(const TrainUpdate& u) override { seen.push_back({std::string(u.text), u.progress, u.counts}); }
    void on_trainer_started(uint32_t pid) override { pids.push_back(pid); }
};

// Sets up a data home that passes the plan check: base model, trainer and a dataset of two pairs,
// "a" and "b". Tests then take away or spoil one piece at a time.
struct Training : ::testing::Test {
    vx::testing::TestHome home;
    // Uses home in its initializer, so home has to stay declared above it.
    fs::path data = home.root() / "dataset";
    fs::path base;
    fs::path lib;
    void SetUp() override {
        // The path state is reset before the data home is looked up, and TearDown resets it again
        // after the test.
        vx::paths::testing::reset();
        const fs::path dh = vx::paths::data_home_dir();
        base = dh / "models" / "index-tts" / "checkpoints_25";
        // onnx_25 and gpt.pth are what the base model check asks for. The tokenizer is needed
        // later, by the export.
        fs::create_directories(base / "onnx_25");
        vx::testing::write_file(base / "gpt.pth", "gpt");
        vx::testing::write_file(base / "multilingual_zh_ja_yue_char_del.tiktoken", "tok");
        // This path must match the one the plan finds for the worker; PlanCheckInOrder removes the
        // same file to provoke the missing-worker message.
        vx::standin::install_role("vexlume-indextts-train-worker",
                                  dh / "worker" / "indextts-train-worker" / "target" / "release" /
                                      "vexlume-indextts-train-worker");
        sample("a", "第一句");
        sample("b", "第二句");
        lib = voice_library_dir();
    }
    void TearDown() override { vx::paths::testing::reset(); }
    // Writes a wav and its transcript under one stem. ext lets a test use "WAV" to cover
    // upper-case extensions. Four bytes are enough for the audio because the code under test picks
    // and copies clips without decoding them.
    void sample(const std::string& stem, const std::string& text, const std::string& ext = "wav") {
        vx::testing::write_file(data / (stem + "." + ext), "RIFF");
        vx::testing::write_file(data / (stem + ".txt"), text);
    }
    // Fills in the name and dataset only and leaves the rest at the request's defaults. The "!" in
    // the default name is there to be cleaned to "_".
    IndexttsTrainRequest request(std::string name = "my voice!") { return {name, data.string()}; }
    // The settings are stored under the "train" step, so feature extraction still succeeds and the
    // chosen failure strikes in the middle of the job.
    void control(const vx::Json& train_entry) {
        vx::standin::write_control({{"vexlume-indextts-train-worker", {{"train", train_entry}}}});
    }
};

// The second half breaks things from the last check back to the first and repairs nothing in
// between, so each new message also proves that its check runs before the ones already broken.
TEST_F(Training, PlanCheckInOrder) {
    auto plan = check_indextts_train_request(request());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->name, "my voice_");
    EXPECT_EQ(plan->voice_dir, lib / "my voice_");
    EXPECT_EQ(plan->epochs, 15u);
    EXPECT_EQ(plan->lora_r, 16u);
    // The rank is twice the epoch value, so one pair tests both limits: 0 gives epochs 1 and rank
    // 1, while 500 gives epochs 200 and rank 256 (from 1000).
    for (auto [e, want] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {500, 200}}) {
        auto r = request();
        r.epochs = e;
        r.lora_r = e * 2;
        EXPECT_EQ(check_indextts_train_request(r)->epochs, want);
        EXPECT_EQ(check_indextts_train_request(r)->lora_r, e ? 256u : 1u);
    }
    // "?" holds no usable character and is cleaned to "_", so it is refused like an empty name.
    for (const char* blank : {"", "   ", "_", "?"}) EXPECT_EQ(check_indextts_train_request(request(blank)).error(), "音色名称不能为空");

    // Each check in turn, the earlier ones passing.
    auto bad_data = request();
    bad_data.data_dir = (home.root() / "nope").string();
    EXPECT_EQ(check_indextts_train_request(bad_data).error(), "数据集目录不存在: " + bad_data.data_dir);

    // This folder stays for the rest of the test; the later requests for the same name would meet
    // it if the earlier checks passed.
    fs::create_directories(lib / "my voice_" / "onnx_25");
    EXPECT_EQ(check_indextts_train_request(request()).error(), "训练音色「my voice_」已存在（如需重训请先删除）");
    // This folder has no "onnx_25", so it gets past the trained-voice check and is stopped by the
    // one for reference voices.
    vx::testing::write_file(lib / "ref" / "meta.json", R"({"name":"ref","audio":"/a.wav"})");
    EXPECT_EQ(check_indextts_train_request(request("ref")).error(), "音色「ref」是参考音色，不能覆盖");

    const fs::path exe = vx::paths::data_home_dir() / "worker" / "indextts-train-worker" / "target" / "release" /
                         "vexlume-indextts-train-worker";
    // The voice folder from above still exists, yet the missing worker is reported, so the worker
    // check comes first.
    fs::remove(exe);
    EXPECT_EQ(check_indextts_train_request(request()).error(),
              "未找到 indextts-train-worker: " + exe.string() + "（请先构建 worker/indextts-train-worker）");
    // The worker is still missing as well, which shows that the base model is checked before it.
    fs::remove(base / "gpt.pth");
    EXPECT_EQ(check_indextts_train_request(request()).error(),
              "未找到 IndexTTS 基础模型: " + base.string() + "（需要 onnx_25/ 与 gpt.pth）");
}

// The values lie outside their limits on purpose, so that the command lines show the limited
// numbers. Epochs and rank keep their defaults of 15 and 16.
TEST_F(Training, TrainerCommandLines) {
    auto r = request();
    r.lr = 0;
    r.lora_alpha = 0.5;
    r.text_weight = 2;
    r.val_ratio = 0.9;
    r.seed = 7;
    auto plan = check_indextts_train_request(r);
    // This folder need not exist, because the argument builders only join paths and touch no
    // files.
    const fs::path w = "/w";
    EXPECT_THAT(extract_args(*plan, r, w),
                ElementsAre("extract", "--model-dir", base.string(), "--audio-dir", data.string(), "--manifest",
                            "/w/manifest.tsv", "--output-dir", "/w/feats", "--val-ratio", "0.5"));
    EXPECT_THAT(train_args(*plan, r, w),
                ElementsAre("train", "--model-dir", base.string(), "--data-dir", "/w/feats", "--out-dir", "/w/ckpt",
                            "--epochs", "15", "--lr", "0.0000001", "--lora-r", "16", "--lora-alpha", "1",
                            "--text-weight", "1", "--seed", "7"));
    EXPECT_THAT(export_args(*plan, w), ElementsAre("export", "--model-dir", base.string(), "--ckpt",
                                                   "/w/ckpt/lora_best.safetensors", "--out-dir", "/w/onnx"));
    // Whole numbers lose their fraction and small ones are written out without an exponent, the
    // form the command lines expect.
    EXPECT_EQ(plain_decimal(32.0), "32");
    EXPECT_EQ(plain_decimal(5e-5), "0.00005");
    EXPECT_EQ(plain_decimal(0.1), "0.1");
}

// Starts from an empty dataset, so the two pairs from SetUp don't count. Of the four wavs written
// here, Clip and b have usable text; c has no transcript and d a blank one.
TEST_F(Training, Manifest) {
    fs::remove_all(data);
    sample("Clip", "  hello\tthere \n", "WAV");
    sample("b", "第二句");
    vx::testing::write_file(data / "c.wav", "RIFF");  // no transcript
    sample("d", " \n ");                              // blank transcript
    vx::testing::write_file(data / "notes.txt", "x");
    const fs::path m = home.root() / "manifest.tsv";
    EXPECT_EQ(write_indextts_manifest(data, m), 2u);
    // "Clip" comes before "b" because upper-case letters have the lower byte values. The tab
    // inside the text is kept, the white space at its ends is gone, and no newline follows the
    // last line.
    EXPECT_EQ(vx::testing::read_file(m), "Clip\thello\tthere\nb\t第二句");

    // Now c has no transcript, d has a blank one and the other two have lost theirs, so wavs exist
    // but no sample is left.
    fs::remove(data / "Clip.txt");
    fs::remove(data / "b.txt");
    EXPECT_EQ(write_indextts_manifest(data, m).error(), "数据集目录中没有找到 wav + txt 配对样本（" + data.string() + "）");
    // The byte 0xff can't occur in UTF-8. A transcript that is present but unreadable as text
    // stops the manifest, where a missing one was merely skipped.
    vx::testing::write_file(data / "c.txt", "\xff\xfe");
    EXPECT_THAT(write_indextts_manifest(data, m).error(), StartsWith("读取 " + (data / "c.txt").string() + " 失败: "));
    EXPECT_THAT(write_indextts_manifest(home.root() / "nope", m).error(), StartsWith("读取数据集目录失败: "));
}

TEST(IndexttsLines, Progress) {
    struct Case {
        const char* line;
        std::optional<train::TrainStep> want;
    };
    // The fourth line shows how lenient the reader is: a plus sign, a space after the slash and
    // trailing words are accepted, and the unreadable loss becomes 0. The last four each fail a
    // different step: no "[train]" tag, no "epoch " with its space, no slash, and a negative
    // number.
    const Case cases[] = {
        {"[train] epoch 3/15 loss=0.4321", train::TrainStep{3, 15, 0.4321f}},
        {"[train] epoch 3/15", train::TrainStep{3, 15, 0.0f}},
        {"[train] epoch 5/0 loss=1", train::TrainStep{5, 0, 1.0f}},
        {"[train] epoch +2/ 9 extra loss=x", train::TrainStep{2, 9, 0.0f}},
        {"epoch 3/15 loss=0.4", std::nullopt},
        {"[train] epoch: 3/15 loss=0.4", std::nullopt},
        {"[train] epoch 3 of 15", std::nullopt},
        {"[train] epoch -3/15", std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the input line to a failure message, since the cases share one EXPECT.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_indextts_train_progress(c.line), c.want);
    }
}

TEST(IndexttsTasks, UpdatesAndJson) {
    IndexttsTrainTable table;
    table.insert("t", IndexttsTrainTask{"t", "running", "准备中", 0, 0, 15, {}, "/v", {}});
    // Fixes the JSON form that readers of the task see: keys in this order and camel case, with
    // empty optionals written as null and not left out.
    EXPECT_EQ(vx::to_json_text(*table.find("t")),
              R"({"taskId":"t","status":"running","phase":"准备中","progress":0.0,"epoch":0,"epochs":15,"loss":null,"outDir":"/v","error":null})");
    // The progress of 3.3 is above the range and must be stored as 1.
    apply_indextts_train_update(table, "t", {3.3f, 1.0f, "epoch 5/10  loss 1.0000", std::pair{5u, 10u}});
    auto t = table.find("t");
    EXPECT_EQ(t->progress, 1.0f);
    EXPECT_EQ(t->epoch, 5u);
    EXPECT_EQ(t->epochs, 15u);  // never lowered by the trainer's total
    EXPECT_EQ(t->phase, "epoch 5/10  loss 1.0000");
    // Progress below the range becomes 0, and without counts the epoch stays at 5 from the update
    // before.
    apply_indextts_train_update(table, "t", {-0.2f, NAN, "组装音色库", std::nullopt});
    EXPECT_EQ(table.find("t")->progress, 0.0f);
    EXPECT_EQ(table.find("t")->epoch, 5u);
    // The NaN loss is stored as it came, but the JSON text shows it as null.
    EXPECT_THAT(vx::to_json_text(*table.find("t")), ::testing::HasSubstr(R"("loss":null)"));
    // An update for an unknown id must neither fail nor create a task, and asking for its status
    // gives a JSON null.
    apply_indextts_train_update(table, "other", {0.5f, {}, "x", {}});
    EXPECT_FALSE(table.find("other"));
    EXPECT_TRUE(worker_task::status_reply(table, "other").is_null());
}

// Runs the job on the calling thread, so the sink holds the full list of updates once it returns.
TEST_F(Training, JobEndToEnd) {
    auto r = request();
    r.epochs = 2;
    // The trainer is sent the lowest allowed rate instead, but meta.json must keep the 0 that was
    // requested, as checked further down.
    r.lr = 0;
    RecordingSink sink;
    auto voice = indextts_train_job(r, sink);
    ASSERT_TRUE(voice) << voice.error();
    EXPECT_EQ(*voice, lib / "my voice_");
    std::vector<std::string> phases;
    for (const auto& s : sink.seen) phases.push_back(s.phase);
    EXPECT_THAT(phases, ElementsAre("特征提取（2 段）", "特征提取完成", "epoch 1/2  loss 0.5000", "epoch 2/2  loss 0.3333",
                                    "ONNX 权重写回中", "组装音色库"));
    // Extraction ends at 0.3 and the first of two epochs brings 0.6, which fits 0.3 + 0.6 * 1/2.
    // The write-back step then reports 0.92.
    EXPECT_EQ(sink.seen[1].progress, 0.3f);
    EXPECT_FLOAT_EQ(*sink.seen[2].progress, 0.6f);
    EXPECT_EQ(sink.seen[3].counts, (std::pair{2u, 2u}));
    EXPECT_EQ(sink.seen[4].progress, 0.92f);
    // The last step sends no progress, so a task table would keep the value it had.
    EXPECT_FALSE(sink.seen[5].progress);
    // One process each for extract, train and export.
    EXPECT_EQ(sink.pids.size(), 3u);

    EXPECT_TRUE(fs::is_regular_file(*voice / "onnx_25" / "gpt.onnx"));
    EXPECT_FALSE(fs::exists(*voice / "onnx_25.partial"));
    EXPECT_EQ(vx::testing::read_file(*voice / "multilingual_zh_ja_yue_char_del.tiktoken"), "tok");
    auto meta = vx::json::parse(vx::testing::read_file(*voice / "meta.json"));
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["lr"], 0);
    EXPECT_EQ((*meta)["epochs"], 2);
    EXPECT_EQ((*meta)["samples"], 2);
    EXPECT_EQ((*meta)["reference"], (*voice / "reference.wav").string());

    // The trainer ran with the data home as its folder and the manifest written.
    auto records = vx::standin::read_record("vexlume-indextts-train-worker");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front()["cwd"], vx::paths::data_home_dir().string());
    // Index 0 is the program, 1 is "extract", and the value of --manifest is at 7; its parent is
    // the work folder. Adding an argument before it in extract_args would break this lookup. The
    // read below also relies on the work folder still being there after the job.
    auto work = fs::path(records.front()["argv"][7].get<std::string>()).parent_path();
    EXPECT_EQ(vx::testing::read_file(work / "manifest.tsv"), "a\t第一句\nb\t第二句");

    // The voice lists back; a second training of the name is refused.
    auto list = indextts_voice_list();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].epochs, 2u);
    EXPECT_EQ(check_indextts_train_request(r).error(), "训练音色「my voice_」已存在（如需重训请先删除）");
}

// The failing runs and the later good one use the same voice name, so the final success also shows
// that a failed job leaves behind neither a voice folder nor a claim on the name.
TEST_F(Training, JobFailures) {
    RecordingSink sink;
    control({{"fail", "exit:3"}});
    auto failed = indextts_train_job(request(), sink);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith("worker 异常退出（code Some(3)），详情见 "));
    EXPECT_THAT(failed.error(), ::testing::EndsWith("stderr.log"));

    // An end by signal is reported as the negative signal number, here -9, which sets it apart
    // from an exit code.
    control({{"fail", "signal"}});
    EXPECT_THAT(indextts_train_job(request(), sink).error(), StartsWith("worker 异常退出（code Some(-9)），详情见 "));

    // Here the complaint is about the missing checkpoint and not about the worker's exit, so the
    // job looks for the file itself before it exports.
    control({{"fail", "no_best"}});
    EXPECT_THAT(indextts_train_job(request(), sink).error(), StartsWith("训练未产出 lora_best.safetensors（"));

    // A line that is not UTF-8 does not stop the reading: the later epoch
    // lines still arrive and the job completes.
    control({{"bad_line", true}, {"lines", {"[train] epoch 1/10 loss=0.5", "[train] epoch 10/10 loss=0.25"}}});
    RecordingSink drained;
    ASSERT_TRUE(indextts_train_job(request(), drained));
    EXPECT_TRUE(std::ranges::any_of(drained.seen, [](const auto& s) { return s.phase == "epoch 10/10  loss 0.2500"; }));

    // A name being trained is refused at once.
    auto held = train::TrainingNameHold::take("busy");
    EXPECT_EQ(indextts_train_job(request("busy"), sink).error(), "音色「busy」正在训练中");
}

TEST_F(Training, ExportLeavesNoHalfVoice) {
    const fs::path exported = home.root() / "onnx";
    const fs::path voice = lib / "v";
    const VoiceSettings settings{"v", 1, 0, 16, 32, 0.1, 42};
    // A subfolder is not a regular file, so the export copies nothing and must report an empty
    // folder.
    fs::create_directories(exported / "sub");
    EXPECT_EQ(export_indextts_voice(voice, base, data, exported, settings, 2).error(), "导出目录为空，无 ONNX 产物");
    // The export had already created the voice folder by then. It was not there before, so the
    // undo removes it whole.
    EXPECT_FALSE(fs::exists(voice));

    // A failure after the ONNX copies (no tokenizer) leaves nothing that
    // counts as a voice, and the name can be trained again.
    vx::testing::write_file(exported / "gpt.onnx", "g");
    // Moving the tokenizer away makes the export fail after the ONNX file has been copied, which
    // tests the undo with real content in place.
    fs::rename(base / "multilingual_zh_ja_yue_char_del.tiktoken", home.root() / "tok");
    EXPECT_THAT(export_indextts_voice(voice, base, data, exported, settings, 2).error(), StartsWith("复制 tokenizer 失败: "));
    EXPECT_FALSE(fs::exists(voice));
    EXPECT_TRUE(check_indextts_train_request(request("v")));

    // A stale partial folder goes; the first wav in byte order keeps its case.
    fs::rename(home.root() / "tok", base / "multilingual_zh_ja_yue_char_del.tiktoken");
    // This time the voice folder exists beforehand, with a leftover file that must not end up in
    // the finished voice.
    fs::create_directories(voice / "onnx_25.partial");
    vx::testing::write_file(voice / "onnx_25.partial" / "stale.onnx", "s");
    // "B.WAV" sorts before "a.wav" and "b.wav" by byte value, so it becomes the reference clip.
    sample("B", "x", "WAV");
    ASSERT_TRUE(export_indextts_voice(voice, base, data, exported, settings, 2));
    EXPECT_TRUE(fs::exists(voice / "reference.WAV"));
    EXPECT_FALSE(fs::exists(voice / "onnx_25" / "stale.onnx"));
    // A newline anywhere in the file shows that it is written in the indented form.
    EXPECT_EQ(vx::testing::read_file(voice / "meta.json").find('\n') != std::string::npos, true);
    auto meta = vx::json::parse(vx::testing::read_file(voice / "meta.json"));
    // Keys are collected in the order they are read back, so this also checks that meta.json keeps
    // the order in which they were set.
    std::vector<std::string> keys;
    for (auto it = meta->begin(); it != meta->end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("name", "created_at", "reference", "epochs", "lr", "lora_r", "lora_alpha",
                                  "text_weight", "seed", "samples"));
}

TEST_F(Training, VoiceEntries) {
    // The "onnx_25" folder alone makes a voice; meta.json is optional and may hold anything, so
    // each case below varies only that file.
    auto make = [&](const std::string& name, std::optional<std::string> meta) {
        fs::create_directories(lib / name / "onnx_25");
        if (meta) vx::testing::write_file(lib / name / "meta.json", *meta);
    };
    make("june", R"({"created_at":"2024-06-01 09:00:00","reference":"/r.wav","epochs":15,"samples":4})");
    // 15.0 is not written as a whole number and -1 is negative, so both fields stay unset without
    // spoiling the entry.
    make("may", R"({"created_at":"2024-05-01 10:00:00","epochs":15.0,"samples":-1})");
    make("bare", std::nullopt);
    // Readable text that is not JSON keeps its voice in the list, whereas the next one, with a
    // byte that is not UTF-8, is dropped.
    make("broken", "not json");
    make("unreadable", "{\"epochs\":\xff}");
    // "onnx_25" is a plain file in this folder and absent from "saved", so neither is listed.
    fs::create_directories(lib / "file");
    vx::testing::write_file(lib / "file" / "onnx_25", "x");
    vx::testing::write_file(lib / "saved" / "meta.json", R"({"audio":"/a.wav"})");

    auto list = indextts_voice_list();
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& e : *list) names.push_back(e.name);
    // Folder times (today) come before the fixed 2024 times.
    ASSERT_EQ(names.size(), 4u);
    // The first two, "bare" and "broken", sort by folder times that may be equal, so their order
    // is not checked.
    EXPECT_THAT(std::vector(names.begin() + 2, names.end()), ElementsAre("june", "may"));
    const auto& june = (*list)[2];
    EXPECT_EQ(vx::to_json_text(june),
              R"({"name":"june","createdAt":"2024-06-01 09:00:00","reference":"/r.wav","epochs":15,"samples":4})");
    EXPECT_EQ((*list)[3], (IndexttsVoiceEntry{"may", "2024-05-01 10:00:00", "", {}, {}}));
    auto bare = read_indextts_voice_entry(lib / "bare");
    EXPECT_EQ(bare->reference, "");
    // No creation time is stored for this voice, so the folder's own time must appear.
    EXPECT_EQ(bare->createdAt, train::modified_local_string(lib / "bare"));
    EXPECT_FALSE(bare->epochs);

    EXPECT_TRUE(indextts_voice_delete("june"));
    EXPECT_FALSE(fs::exists(lib / "june"));
    EXPECT_TRUE(indextts_voice_delete("file"));  // an "onnx_25" of any kind
    // A saved reference voice can't be deleted this way, because it has no "onnx_25".
    EXPECT_EQ(indextts_voice_delete("saved").error(), "训练音色不存在: saved");
    fs::remove_all(lib);
    // A library folder that does not exist counts as empty and is not an error.
    EXPECT_TRUE(indextts_voice_list()->empty());
}

// Covers the start command, which answers at once and lets the job run in the background, so the
// results have to be awaited in the table.
TEST_F(Training, StartCommandRecordsTheOutcome) {
    IndexttsTrainTable table;
    auto r = request();
    // The reply must show 1, which proves that the task is filled from the checked plan and not
    // from the raw request.
    r.epochs = 0;
    auto reply = indextts_train_start(table, r);
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["taskId"];
    EXPECT_EQ((*reply)["status"], "running");
    EXPECT_EQ((*reply)["phase"], "准备中");
    EXPECT_EQ((*reply)["epochs"], 1);
    EXPECT_EQ((*reply)["outDir"], (lib / "my voice_").string());
    // The first job still holds the name. Its voice folder is not finished yet, so the message is
    // about a running training and not an existing voice.
    EXPECT_EQ(indextts_train_start(table, r).error(), "音色「my voice_」正在训练中");
    // Waits for the status to leave "running" and not for "completed", so a failed job shows up at
    // once in the checks below and not as a timeout.
    ASSERT_TRUE(vx::testing::wait_until([&] { return table.find(id)->status != "running"; }));
    EXPECT_EQ(table.find(id)->status, "completed");
    EXPECT_EQ(table.find(id)->phase, "训练完成");
    EXPECT_EQ(table.find(id)->progress, 1.0f);

    // A failed task keeps the progress it reached.
    control({{"fail", "no_best"}});
    // Needs another name, because "my voice_" is now a finished voice and would be refused.
    auto failing = indextts_train_start(table, request("other"));
    const std::string fid = (*failing)["taskId"];
    ASSERT_TRUE(vx::testing::wait_until([&] { return table.find(fid)->status != "running"; }));
    auto t = table.find(fid);
    EXPECT_EQ(t->status, "failed");
    EXPECT_EQ(t->phase, "失败");
    // 0.9 is the end of the training part, 0.3 + 0.6. The missing checkpoint is noticed after the
    // last epoch and before the export reports anything.
    EXPECT_NEAR(t->progress, 0.9f, 1e-6);
    EXPECT_THAT(*t->error, StartsWith("训练未产出 lora_best.safetensors"));
    // The table is a local that the background work updates, so the test waits for that work to
    // end before the table goes away.
    EXPECT_TRUE(vx::app::wait_background_idle(vx::testing::work_limit()));
}

}  // namespace
}  // namespace vx::app::indextts_train
