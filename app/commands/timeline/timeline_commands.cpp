// The rows of the timeline export and its status and cancellation.
#include "vx/command/rows.h"

#include "vx/records/timeline_records.h"
#include "vx/timeline/export_commands.h"

namespace vx::command {

// Builds the command rows that connect named calls with JSON arguments to the timeline functions.
// Each row pairs a handler with a list of argument sources, which fill the handler's parameters in
// order after the Call. The handlers hold no state of their own; all three work on the injected
// SynthesisState, so a task started by one can be queried or cancelled through the others by its
// id.
Rows timeline_commands() {
    using namespace vx::app;
    using namespace vx::records;
    using Str = std::string;
    using Clips = std::vector<TimelineClip>;
    Rows t;
    t.push_back(command(
        "timeline_export", A,
        [](const Call&, AppHandle& app, SynthesisState*& state, kernel::Kernel*&, Str& task_id, Clips& clips,
           std::vector<double>& starts, double& total, Clips& bgm, Clips& subs, Clips& overlays, bool& audio_muted,
           bool& video_muted, ExportSettings& settings) -> Reply {
            // The job's fields come in another order than the parameters: settings first, then
            // total and the two mute flags after the lists. The three clip lists share one type,
            // so swapping them would still compile.
            return timeline::timeline_export(
                app, *state,
                timeline::ExportJob{std::move(settings), std::move(task_id), std::move(clips), std::move(starts),
                                    std::move(bgm), std::move(subs), std::move(overlays), total, audio_muted,
                                    video_muted});
        },
        App{}, inject<SynthesisState>("state"), kernel_arg(), req<Str>("taskId"), req<Clips>("clips"),
        req<std::vector<double>>("starts"), req<double>("total"), req<Clips>("bgmClips"), req<Clips>("subsClips"),
        req<Clips>("overlayClips"), req<bool>("audioMuted"), req<bool>("videoMuted"),
        req<ExportSettings>("exportSet")));
    t.push_back(command(
        "timeline_export_status", S,
        [](const Call&, SynthesisState*& state, Str& task_id) -> Reply {
            auto record = timeline::timeline_export_status(*state, task_id);
            // An unknown task id is answered with JSON null, not with an error.
            return record ? vx::to_json_value(*record) : Json(nullptr);
        },
        inject<SynthesisState>("state"), req<Str>("taskId")));
    t.push_back(command(
        "cancel_synthesis", S,
        [](const Call&, SynthesisState*& state, Str& task_id) -> Reply {
            timeline::cancel_synthesis(*state, task_id);
            return Json(nullptr);
        },
        inject<SynthesisState>("state"), req<Str>("taskId")));
    return t;
}

}  // namespace vx::command
