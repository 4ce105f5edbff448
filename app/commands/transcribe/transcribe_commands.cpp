// The rows of transcription and audio extraction (not built yet).
#include "vx/command/rows.h"

namespace vx::command {

Rows transcribe_commands() {
    using Str = std::string;
    Rows t;
    t.push_back(command("transcribe_audio", A, todo, req<Str>("audioPath")));
    t.push_back(command("extract_audio", A, todo, req<Str>("videoPath")));
    t.push_back(command("extract_clip_audio", A, todo, req<Str>("videoPath"), req<double>("start"),
                        req<double>("duration")));
    return t;
}

}  // namespace vx::command
