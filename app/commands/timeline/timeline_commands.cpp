// The rows of the timeline export and its status and cancellation (not built
// yet).
#include "vx/command/rows.h"

#include "vx/records/timeline_records.h"

namespace vx::command {

Rows timeline_commands() {
    using namespace vx::app;
    using namespace vx::records;
    using Str = std::string;
    Rows t;
    t.push_back(command("timeline_export", A, todo, App{}, inject<SynthesisState>("state"),
                        kernel_arg(), req<Str>("taskId"), req<std::vector<TimelineClip>>("clips"),
                        req<std::vector<double>>("starts"), req<double>("total"),
                        req<std::vector<TimelineClip>>("bgmClips"),
                        req<std::vector<TimelineClip>>("subsClips"),
                        req<std::vector<TimelineClip>>("overlayClips"), req<bool>("audioMuted"),
                        req<bool>("videoMuted"), req<ExportSettings>("exportSet")));
    t.push_back(command("timeline_export_status", S, todo, inject<SynthesisState>("state"),
                        req<Str>("taskId")));
    t.push_back(
        command("cancel_synthesis", S, todo, inject<SynthesisState>("state"), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
