// Transcript segments from worker answers: a table of answers and the
// segments each gives, malformed items skipped in place.
#include "vx/records/transcript_records.h"

#include "value_reading_util.h"

#include <gtest/gtest.h>

namespace vx::records {
namespace {

using testing::J;

// The wanted segments fix how lenient the reader is: a bad item costs only itself, an answer of
// the wrong shape gives an empty list, and an "output" key decides where the segments are looked
// for, even when its value is unusable.
TEST(TranscriptSegments, AnswersGiveSegments) {
    struct Case {
        const char* answer;
        // In answer order, with times as given: a negative start and an end before its start are
        // both kept. The mixed list of eleven items leaves only "a" and "c", whose extra keys are
        // ignored.
        std::vector<TranscriptSegment> want;
    } cases[] = {
        {R"({"segments": [{"start": 0, "end": 1.5, "text": "你好"}]})", {{0.0, 1.5, "你好"}}},
        {R"({"segments": [{"start": -1, "end": 2, "text": ""}]})", {{-1.0, 2.0, ""}}},
        {R"({"segments": [
            {"start": 0, "end": 1, "text": "a"},
            {"start": "1.0", "end": 2, "text": "string start"},
            {"start": 1, "end": 2},
            {"start": 1, "end": 2, "text": null},
            {"start": 1, "end": null, "text": "null end"},
            {"start": true, "end": 2, "text": "bool start"},
            3, "b", null, [0, 1, "array"],
            {"start": 2, "end": 3, "text": "c", "speaker": 1, "words": [{"w": "c"}]}
          ]})",
         {{0.0, 1.0, "a"}, {2.0, 3.0, "c"}}},
        {R"({"segments": [{"start": 5, "end": 4, "text": "backwards"}]})", {{5.0, 4.0, "backwards"}}},
        {R"({"segments": [{"start": 18446744073709551615, "end": 1e3, "text": "big"}]})",
         {{18446744073709551615.0, 1000.0, "big"}}},
        {R"({"status": "ok"})", {}},
        {R"({"segments": null})", {}},
        {R"({"segments": {"start": 0, "end": 1, "text": "x"}})", {}},
        {R"([{"start": 0, "end": 1, "text": "x"}])", {}},
        {R"("segments")", {}},
        {R"({"output": {"segments": [{"start": 1, "end": 2, "text": "inner"}]},
             "segments": [{"start": 0, "end": 1, "text": "outer"}]})",
         {{1.0, 2.0, "inner"}}},
        {R"({"output": "done", "segments": [{"start": 0, "end": 1, "text": "outer"}]})", {}},
        {R"({"output": null, "segments": [{"start": 0, "end": 1, "text": "outer"}]})", {}},
    };
    for (const auto& c : cases) {
        // Times are compared exactly as doubles. 18446744073709551615 has no exact double, but the
        // integer in the answer and the literal in the wanted row round to the same value.
        auto got = transcript_segments(J(c.answer));
        EXPECT_TRUE(got == c.want) << c.answer << " gave " << got.size() << " segments";
    }
}

}  // namespace
}  // namespace vx::records
