// The generation records: their exact JSON forms (every key, nulls, the
// non-finite number) and the images read from a worker's "outputs".
#include "vx/records/generation_records.h"

#include "value_reading_util.h"

#include <gtest/gtest.h>

#include <limits>

namespace vx::records {
namespace {

using testing::J;

// Pins the JSON that generation results are sent as and the reading of images out of a worker's
// loosely typed output. Records are built in code and compared with complete strings, so a
// renamed, reordered or dropped key fails. The reading test mixes good and malformed entries in
// one array and compares the surviving items in order.
TEST(GenerationRecords, WrittenCompactWithEveryKey) {
    ImageTask image{"t1", "completed", "完成", {{"a.png", 512, 256, 7}}, std::nullopt};
    EXPECT_EQ(to_json_text(image),
              R"({"taskId":"t1","status":"completed","phase":"完成","images":[{"path":"a.png","width":512,)"
              R"("height":256,"seed":7}],"error":null})");
    EXPECT_EQ(to_json_text(Ltx2Task{"t2", "failed", "启动中", "/o/ltx2_t2.mp4", "坏了"}),
              R"({"taskId":"t2","status":"failed","phase":"启动中","videoPath":"/o/ltx2_t2.mp4","error":"坏了"})");
    EXPECT_EQ(to_json_text(SpeechTask{"t3", "running", "启动中", "/o/a.wav", std::nullopt}),
              R"({"taskId":"t3","status":"running","phase":"启动中","audioPath":"/o/a.wav","error":null})");
    // This record and the ticket below use task_id, while the three task records above use taskId;
    // the two spellings are not interchangeable.
    EXPECT_EQ(to_json_text(TtsResult{"t4", "/o/b.wav", 1500, std::nullopt}),
              R"({"task_id":"t4","audio_path":"/o/b.wav","duration_ms":1500,"error":null})");
    EXPECT_EQ(to_json_text(TaskTicket{"t5", "pending"}), R"({"task_id":"t5","status":"pending"})");
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no infinity, so the segment's end is written as null, while its start of 0 keeps a
    // decimal point.
    EXPECT_EQ(to_json_text(Transcript{"你好", "zh", {{0, inf, "你好"}}, std::nullopt}),
              R"({"text":"你好","language":"zh","segments":[{"start":0.0,"end":null,"text":"你好"}],"error":null})");
    EXPECT_EQ(to_json_value(image), J(to_json_text(image)));
}

TEST(GenerationRecords, ImagesFromWorkerOutputs) {
    auto got = generated_images_from_json(J(R"([
        {"path": "a.png", "width": 512, "height": 768, "seed": 42},
        {"width": 512},
        {"path": 3},
        "b.png", null,
        {"path": "c.png"},
        {"path": "d.png", "width": -1, "height": 1.5, "seed": "9"},
        {"path": "e.png", "width": 4294967296, "seed": 18446744073709551615}
    ])"));
    // An entry without a string path is dropped; a bad number only becomes 0. So -1, 1.5 and "9"
    // all read as 0, as does 4294967296, one past the 32-bit unsigned maximum, while the largest
    // 64-bit seed is kept.
    const std::vector<ImageItem> want = {{"a.png", 512, 768, 42},
                                         {"c.png", 0, 0, 0},
                                         {"d.png", 0, 0, 0},
                                         {"e.png", 0, 0, 18446744073709551615ull}};
    EXPECT_EQ(got, want);
    // A lone object is not treated as a list of one.
    EXPECT_TRUE(generated_images_from_json(J(R"({"path": "a.png"})")).empty());
}

}  // namespace
}  // namespace vx::records
