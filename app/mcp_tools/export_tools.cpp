// The timeline export tool arms (vx/mcp/tools/export_tools.h). The whole
// timeline is read before anything starts, so a malformed clip costs no
// render work; the export itself is the window's, on its task table.
#include "vx/mcp/tools/export_tools.h"

#include "vx/command/command_messages.h"
#include "vx/dispatch/dispatch.h"
#include "vx/mcp/links.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/args.h"
#include "vx/paths.h"
#include "vx/timeline/export_commands.h"
#include "vx/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vx::mcp::tools {

namespace {

using records::TimelineClip;

// A JSON number as an unsigned 32-bit value (fraction dropped, clamped), else `fallback`.
std::uint32_t number_u32(const vx::Json& args, std::string_view key, std::uint32_t fallback) {
    const vx::Json* v = arg_value(args, key);
    if (!v || !v->is_number()) return fallback;
    const double d = v->get<double>();
    // Written as a negation so that NaN lands here too, along with zero and negatives. The
    // fallback is only for absent or non-number values: -5 gives 0, and 29.97 gives 29.
    if (!(d > 0)) return 0;
    // Clamped before the cast, since converting a double outside the target's range is undefined
    // behaviour.
    if (d >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(d);
}

// Looks the state up anew on each call. On success the pointer is non-null, so callers dereference
// it directly; the tool name only fills the error text.
std::expected<app::SynthesisState*, std::string> synthesis_state(std::string_view tool) {
    if (auto registry = app::managed_state())
        if (auto* state = registry->get<app::SynthesisState>()) return state;
    return std::unexpected(fmt::format(app::msg::kNotAvailable, tool));
}

}  // namespace

// Only parses and touches no shared state, so timeline_clip_paths can use it to inspect a call
// without starting anything. Both users therefore see the same clips.
std::expected<app::timeline::ExportJob, std::string> export_job_from_args(const vx::Json& args) {
    app::timeline::ExportJob job;
    auto clips = records::read_clip_list_argument(args, "clips");
    if (!clips) return std::unexpected(std::move(clips.error()));
    // The main track needs at least one clip; the three side tracks read below may be empty.
    if (clips->empty()) return std::unexpected(std::string(msg::kNoClips));
    job.clips = std::move(*clips);
    // Pairs each argument name with the list it fills; the first unreadable one ends the parse
    // with its own error.
    for (auto [key, list] : {std::pair{"bgm_clips", &job.bgmClips}, std::pair{"subs_clips", &job.subsClips},
                             std::pair{"overlay_clips", &job.overlayClips}}) {
        auto read = records::read_clip_list_argument(args, key);
        if (!read) return std::unexpected(std::move(read.error()));
        *list = std::move(*read);
    }
    // Keeps starts parallel to clips, one entry per clip in the same order. Only the main track
    // sets the total; longer music, subtitles or overlays do not extend it.
    for (const TimelineClip& c : job.clips) {
        // A missing or negative start means 0, not the end of the previous clip, and a negative
        // duration counts as 0. Clips at 0 for 4 s and at 3 for 2.5 s end at 4 and 5.5, and the
        // total keeps the later end.
        const double start = c.start && *c.start > 0 ? *c.start : 0;
        job.starts.push_back(start);
        job.total = std::max(job.total, start + (c.duration > 0 ? c.duration : 0));
    }
    // The defaults apply to absent or non-numeric values only. An explicit 0 or negative number
    // arrives as 0, and no other range is enforced here.
    auto& s = job.settings;
    s.w = number_u32(args, "width", 1080);
    s.h = number_u32(args, "height", 1920);
    s.fps = number_u32(args, "fps", 30);
    s.crf = number_u32(args, "crf", 20);
    s.abitrate = opt_string(args, "audio_bitrate").value_or("192k");
    s.asr = number_u32(args, "sample_rate", 48000);
    s.normalizeLoudness = opt_bool(args, "normalize_loudness", true);
    if (const vx::Json* cover = arg_value(args, "cover_time"); cover && cover->is_number())
        s.coverTime = cover->get<double>();
    job.audioMuted = opt_bool(args, "audio_muted", false);
    job.videoMuted = opt_bool(args, "video_muted", false);
    return job;
}

namespace {

// Calls `f` on each file path the job's clips name (videos, audio, voices, LUTs).
void each_clip_path(auto& job, const auto& f) {
    // The job is taken as auto& so the callback gets references into it: the export rewrites paths
    // in place, while timeline_clip_paths copies them. A new path field on a clip must be added
    // here for both to see it.
    for (auto* list : {&job.clips, &job.bgmClips, &job.subsClips, &job.overlayClips})
        for (auto& c : *list) {
            for (auto* path : {&c.videoPath, &c.audioPath, &c.voicePath})
                if (*path) f(**path);
            if (c.tone && c.tone->lut) f(*c.tone->lut);
        }
}

}  // namespace

// Returns the paths as the client wrote them, before export_timeline_tool resolves them, with
// duplicates kept. Arguments that do not parse give an empty list; the export arm fails on those
// same arguments with the parse error.
std::vector<std::string> timeline_clip_paths(const vx::Json& args) {
    std::vector<std::string> out;
    auto job = export_job_from_args(args);
    if (!job) return out;
    each_clip_path(*job, [&](const std::string& path) { out.push_back(path); });
    return out;
}

// Tells whether a file is the finished output of an export started through these tools. The file
// must already be in canonical form, because it is compared with canonical paths.
bool agent_export_file(AgentRunState& runs, const std::filesystem::path& file) {
    std::vector<std::string> ids;
    {
        // The ids are copied so that the lock is released before the status lookups and disk
        // access below, which would otherwise hold up new exports.
        std::lock_guard lock(runs.exports_mu);
        ids.assign(runs.exports.begin(), runs.exports.end());
    }
    auto state = synthesis_state("vexlume_export_status");
    if (!state) return false;
    for (const std::string& id : ids) {
        const auto record = app::timeline::timeline_export_status(**state, id);
        // Queued, running, failed or forgotten exports have no output to match and are passed
        // over.
        if (!record || record->state != "done" || !record->result) continue;
        std::error_code ec;
        // canonical fails when the file no longer exists and then returns an empty path; testing
        // ec keeps that from matching an empty argument.
        if (std::filesystem::canonical(record->result->path, ec) == file && !ec) return true;
    }
    return false;
}

ToolOutcome export_timeline_tool(const vx::Json& args, ToolContext& context) {
    auto job = export_job_from_args(args);
    if (!job) return std::unexpected(std::move(job.error()));
    // Resolved only after the whole job has parsed and before it is handed over, so the export
    // works with the rewritten paths.
    each_clip_path(*job, [](std::string& path) { path = paths::in_data_home(path).string(); });
    auto state = synthesis_state("vexlume_export_timeline");
    if (!state) return std::unexpected(std::move(state.error()));
    job->taskId = vx::uuid_v4();
    AgentRunState& runs = *server_of(context).runs;
    {
        // The id is recorded before the export starts, so there is no moment when a running export
        // is unknown to agent_export_file. If the start fails, the id stays in the set, where it
        // matches nothing without a done record.
        std::lock_guard lock(runs.exports_mu);
        runs.exports.insert(job->taskId);
    }
    auto record = app::timeline::export_timeline_task(**state, app::AppHandle{}, std::move(*job));
    if (!record) return std::unexpected(std::move(record.error()));
    return vx::to_json_value(*record);
}

ToolOutcome export_status_tool(const vx::Json& args, ToolContext& context) {
    auto id = req_task_id(args, "task_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto state = synthesis_state("vexlume_export_status");
    if (!state) return std::unexpected(std::move(state.error()));
    auto record = app::timeline::timeline_export_status(**state, *id);
    // An unknown id is a normal answer with state "unknown", not an error, unlike in
    // export_cancel_tool.
    if (!record) return vx::Json{{"taskId", *id}, {"state", "unknown"}};
    vx::Json out = vx::to_json_value(*record);
    // The url is added only when the record carries a result with a string path and a link can be
    // made for it; otherwise the record goes out unchanged. Without a server the token is empty.
    if (auto it = out.find("result"); it != out.end() && it->is_object())
        if (auto path = it->find("path"); path != it->end() && path->is_string()) {
            const std::string token = context.server ? context.server->token : std::string();
            if (auto url = artifact_url_for_path(token, path->get<std::string>())) (*it)["url"] = *url;
        }
    return out;
}

// Answers cancelled for any known task: one that already ended keeps its state.
ToolOutcome export_cancel_tool(const vx::Json& args, ToolContext&) {
    auto id = arg_string(args, "task_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto state = synthesis_state("vexlume_export_cancel");
    if (!state) return std::unexpected(std::move(state.error()));
    // Looked up first, so that an id with no record gets an error instead of a cancelled answer.
    if (!app::timeline::timeline_export_status(**state, *id))
        return std::unexpected(fmt::format(msg::kNoExportTask, *id));
    app::timeline::cancel_synthesis(**state, *id);
    return vx::Json{{"taskId", *id}, {"cancelled", true}};
}

}  // namespace vx::mcp::tools
