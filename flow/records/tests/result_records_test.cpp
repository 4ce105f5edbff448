// The listing records: every key written in table order, nothing left out,
// numbers that JSON cannot hold written as null, and the list form.
#include "vx/records/result_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vx::records {
namespace {

TEST(ResultRecords, WrittenForms) {
    using namespace std::chrono;
    // A directory entry takes no size and writes 0, with "dir" as both kind and file_type; a file
    // entry takes no count and writes 0. NaN and infinity both become null, so the text does not
    // tell them apart.
    const std::pair<std::string, std::string> cases[] = {
        {vx::to_json_text(workspace_dir_entry("clips", "/w/clips", 1700000000, 3)),
         R"({"name":"clips","path":"/w/clips","kind":"dir","file_type":"dir","size":0,"modified":1700000000,"count":3})"},
        {vx::to_json_text(workspace_file_entry("a.mp4", "/w/a.mp4", "video", 18446744073709551615ull, 0)),
         R"({"name":"a.mp4","path":"/w/a.mp4","kind":"file","file_type":"video","size":18446744073709551615,"modified":0,"count":0})"},
        {vx::to_json_text(VoiceInfo{"v1", "晓晓", "female", "zh"}),
         R"({"id":"v1","name":"晓晓","gender":"female","language":"zh"})"},
        {vx::to_json_text(TranscriptSegment{std::nan(""), std::numeric_limits<double>::infinity(), ""}),
         R"({"start":null,"end":null,"text":""})"},
        {vx::to_json_text(TranscriptSegment{1.0, 2.5, "你好"}), R"({"start":1.0,"end":2.5,"text":"你好"})"},
        {vx::to_json_text(std::vector<VoiceInfo>{}), "[]"},
        {vx::to_json_text(std::vector<VoiceInfo>{{"a", "", "", ""}, {"b", "", "", ""}}),
         R"([{"id":"a","name":"","gender":"","language":""},{"id":"b","name":"","gender":"","language":""}])"},
    };
    // Each pair holds the text produced first and the text wanted second.
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The result is unsigned, so an earlier time has to be clamped; a plain conversion of -5 would
// wrap to a huge number.
TEST(ResultRecords, ModifiedBeforeTheEpochIsZero) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_seconds_or_zero(epoch - seconds(5)), 0u);
    // Less than a second before the epoch gives 0 as well, not -1 wrapped around.
    EXPECT_EQ(unix_seconds_or_zero(epoch - milliseconds(1)), 0u);
    // The fraction is dropped, not rounded: 1999 ms is 1 second.
    EXPECT_EQ(unix_seconds_or_zero(epoch + milliseconds(1999)), 1u);
    EXPECT_EQ(unix_seconds_or_zero(epoch + seconds(1700000000)), 1700000000u);
}

}  // namespace
}  // namespace vx::records
