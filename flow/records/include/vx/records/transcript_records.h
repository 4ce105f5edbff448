// Transcript segments as the transcription worker answers them. Reading is
// lenient: an item without the expected shape is left out, and a malformed
// answer gives an empty list; whether the job failed is decided elsewhere.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <optional>
#include <string>
#include <vector>

namespace vx::records {

// One recognised stretch of speech, times in seconds from the audio's start.
// No order of start and end is required; the text may be empty.
struct TranscriptSegment {
    double start = 0;
    double end = 0;
    std::string text;
    bool operator==(const TranscriptSegment&) const = default;
};
VX_RECORD(TranscriptSegment,
    vx::field("start", &TranscriptSegment::start),
    vx::field("end", &TranscriptSegment::end),
    vx::field("text", &TranscriptSegment::text))
VX_RECORD_EXTERN(TranscriptSegment)

// One item of "segments": an object whose "start" and "end" are numbers and
// whose "text" is a string; none for anything else. Other keys are ignored.
std::optional<TranscriptSegment> transcript_segment_from_value(const vx::Json& item);

// The segments of a worker answer: its "output" when the answer is an object
// holding that key, else the answer itself, must be an object holding a
// "segments" array; items that do not fit are skipped. Never fails.
std::vector<TranscriptSegment> transcript_segments(const vx::Json& answer);

}  // namespace vx::records
