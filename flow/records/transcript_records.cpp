// Lenient reading of transcript segments from a transcription worker answer.
#include "vx/records/transcript_records.h"

namespace vx::records {

namespace {
// Only a JSON number counts: "1.0", true and null give nullopt, as does a missing key. The caller
// must pass an object.
std::optional<double> number_at(const vx::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}
}  // namespace

// All or nothing: one missing or mistyped field rejects the whole item. The order of start and end
// is not checked, and an empty text is accepted.
std::optional<TranscriptSegment> transcript_segment_from_value(const vx::Json& item) {
    if (!item.is_object()) return std::nullopt;
    auto start = number_at(item, "start");
    if (!start) return std::nullopt;
    auto end = number_at(item, "end");
    if (!end) return std::nullopt;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) return std::nullopt;
    return TranscriptSegment{*start, *end, text->get<std::string>()};
}

std::vector<TranscriptSegment> transcript_segments(const vx::Json& answer) {
    const vx::Json* result = &answer;
    if (answer.is_object()) {
        // The presence of "output" is enough to switch to it. If it holds null or a string, the
        // result is an empty list, with no fallback to an outer "segments".
        auto output = answer.find("output");
        if (output != answer.end()) result = &*output;
    }
    std::vector<TranscriptSegment> out;
    if (!result->is_object()) return out;
    auto segments = result->find("segments");
    if (segments == result->end() || !segments->is_array()) return out;
    // Rejected items leave no gap, so a segment's index may differ from its item's index in the
    // answer.
    for (const auto& item : *segments)
        if (auto segment = transcript_segment_from_value(item)) out.push_back(std::move(*segment));
    return out;
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(TranscriptSegment)

}  // namespace vx::records
