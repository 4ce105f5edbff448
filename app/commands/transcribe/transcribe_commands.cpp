// The rows of transcription and audio extraction.
#include "vx/command/rows.h"

#include "vx/transcribe/transcribe.h"

namespace vx::command {

// In each row the req entries stand in the order of the handler's parameters after Call, so the
// two have to be changed together.
Rows transcribe_commands() {
    using namespace vx::app::transcribe;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "transcribe_audio", A,
        [](const Call&, Str& audio) -> Reply {
            // The one handler that gets a struct back, hence the explicit conversion; the
            // extractions return a path string that fits Reply as it is.
            auto transcript = transcribe_audio_file(audio);
            if (!transcript) return std::unexpected(transcript.error());
            return vx::to_json_value(*transcript);
        },
        req<Str>("audioPath")));
    t.push_back(command(
        "extract_audio", A, [](const Call&, Str& video) -> Reply { return extract_audio_track(video); },
        req<Str>("videoPath")));
    // Both numbers are required; a caller who wants the whole track sends 0 for each.
    t.push_back(command(
        "extract_clip_audio", A,
        [](const Call&, Str& video, double& start, double& duration) -> Reply {
            return extract_clip_audio(video, start, duration);
        },
        req<Str>("videoPath"), req<double>("start"), req<double>("duration")));
    return t;
}

}  // namespace vx::command
