// The media job arms (vx/mcp/tools/media_tools.h): a checked submission puts
// a running entry in the serving state's media table and detaches the work
// on the program's task pool; the job settles its entry once. The status
// reads the entry under the table's lock, with the download link of a
// produced file.
#include "vx/mcp/tools/media_tools.h"

#include "vx/command/command_messages.h"
#include "vx/events/events.h"
#include "vx/mcp/http_util.h"
#include "vx/mcp/links.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/args.h"
#include "vx/paths.h"
#include "vx/record.h"
#include "vx/transcribe/transcribe.h"
#include "vx/uuid.h"
#include "vx/video/probe.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace vx::mcp::tools {

namespace {

using Work = std::move_only_function<std::expected<vx::Json, std::string>()>;

// The output path of a job as its result value.
std::expected<vx::Json, std::string> path_result(std::expected<std::string, std::string> path) {
    if (!path) return std::unexpected(std::move(path.error()));
    return vx::Json{{"path", std::move(*path)}};
}

std::expected<std::shared_ptr<MediaTaskTable>, std::string> table_of(const ToolContext& context,
                                                                     std::string_view tool) {
    if (context.server && context.server->media_tasks) return context.server->media_tasks;
    return std::unexpected(fmt::format(app::msg::kNotAvailable, tool));
}

// `source`: the file a cache the job makes is made from, kept with the
// cache, so that the download route answers for it as for its source.
ToolOutcome start_media_task(std::shared_ptr<MediaTaskTable> table, std::string kind, std::string_view message,
                             Work work, std::optional<std::filesystem::path> source = std::nullopt) {
    const std::string id = uuid_v4();
    {
        std::lock_guard lock(table->mu);
        table->tasks[id] = MediaTask{kind, "running", std::string(message), now_ms(), std::nullopt, std::nullopt};
    }
    app::spawn_background("mcp-media-" + kind, [table, id, work = std::move(work), source = std::move(source)]() mutable {
        std::expected<vx::Json, std::string> outcome;
        try {
            outcome = work();
        } catch (const std::exception& e) {  // the entry must still leave "running"
            outcome = std::unexpected(std::string(e.what()));
        }
        std::error_code ec;
        const auto made = outcome && source && outcome->is_object() && (*outcome)["path"].is_string()
                              ? fs::canonical((*outcome)["path"].get<std::string>(), ec)
                              : fs::path();
        std::lock_guard lock(table->mu);
        if (!made.empty() && !ec) table->made_from.insert_or_assign(made, *source);
        auto it = table->tasks.find(id);
        if (it == table->tasks.end()) return;
        MediaTask& task = it->second;
        task.state = outcome ? "done" : "failed";
        task.message = outcome ? msg::kMediaDone : msg::kMediaFailed;
        task.result = outcome ? std::optional<vx::Json>(std::move(*outcome)) : std::nullopt;
        task.error = outcome ? std::nullopt : std::optional<std::string>(std::move(outcome.error()));
    });
    return vx::Json{{"taskId", id},
                    {"state", "running"},
                    {"pollIntervalMs", 1000},
                    {"statusTool", "vexlume_media_status"},
                    {"message", msg::kMediaSubmitted}};
}

// The path argument under `key` (a relative one below the data home), when
// the file system knows it; `audio` picks the missing-audio text over the
// missing-video one.
Arg<std::string> existing_path(const vx::Json& args, std::string_view key, bool audio) {
    auto path = arg_string(args, key);
    if (!path) return path;
    const std::filesystem::path place = paths::in_data_home(*path);
    std::error_code ec;  // the file system reports metadata for it (links followed)
    if (std::filesystem::exists(place, ec)) return place.string();
    return std::unexpected(audio ? fmt::format(msg::kAudioMissing, *path) : fmt::format(msg::kVideoMissing, *path));
}

}  // namespace

ToolOutcome transcribe_tool(const vx::Json& args, ToolContext& context) {
    auto path = existing_path(args, "audio_path", true);
    if (!path) return std::unexpected(std::move(path.error()));
    auto table = table_of(context, "vexlume_transcribe");
    if (!table) return std::unexpected(std::move(table.error()));
    return start_media_task(std::move(*table), "transcribe", msg::kTranscribing,
                            [path = *path]() -> std::expected<vx::Json, std::string> {
                                auto transcript = app::transcribe::transcribe_audio_file(path);
                                if (!transcript) return std::unexpected(std::move(transcript.error()));
                                return vx::to_json_value(*transcript);
                            });
}

ToolOutcome extract_audio_tool(const vx::Json& args, ToolContext& context) {
    auto path = existing_path(args, "video_path", false);
    if (!path) return std::unexpected(std::move(path.error()));
    auto table = table_of(context, "vexlume_extract_audio");
    if (!table) return std::unexpected(std::move(table.error()));
    return start_media_task(std::move(*table), "extract_audio", msg::kExtractingAudio,
                            [path = *path] { return path_result(app::transcribe::extract_audio_track(path)); },
                            *path);
}

ToolOutcome preview_proxy_tool(const vx::Json& args, ToolContext& context) {
    auto input = existing_path(args, "input", false);
    if (!input) return std::unexpected(std::move(input.error()));
    auto max_width = opt_u32(args, "max_width");
    if (!max_width) return std::unexpected(std::move(max_width.error()));
    auto table = table_of(context, "vexlume_preview_proxy");
    if (!table) return std::unexpected(std::move(table.error()));
    return start_media_task(
        std::move(*table), "preview_proxy", msg::kMakingProxy,
        [input = *input, width = *max_width] { return path_result(app::video::ensure_video_proxy(input, width)); },
        *input);
}

// Never fails once the id is read: an id the table lacks answers "unknown".
ToolOutcome media_status_tool(const vx::Json& args, ToolContext& context) {
    auto id = arg_string(args, "taskId");
    if (!id) return std::unexpected(std::move(id.error()));
    auto table = table_of(context, "vexlume_media_status");
    if (!table) return std::unexpected(std::move(table.error()));
    std::lock_guard lock((*table)->mu);
    auto it = (*table)->tasks.find(*id);
    if (it == (*table)->tasks.end())
        return vx::Json{{"taskId", *id}, {"state", "unknown"}, {"message", msg::kMediaUnknown}};
    const MediaTask& task = it->second;
    const std::uint64_t now = now_ms();
    vx::Json reply{{"taskId", *id},
                   {"kind", task.kind},
                   {"state", task.state},
                   {"message", task.message},
                   {"elapsedMs", now > task.started_ms ? now - task.started_ms : 0}};
    if (task.result) {
        vx::Json result = *task.result;
        if (auto path = result.find("path"); path != result.end() && path->is_string())
            if (auto url = media_url_for_path(context.server->token, path->get<std::string>())) result["url"] = *url;
        reply["result"] = std::move(result);
    }
    if (task.error) reply["error"] = vx::Json{{"message", *task.error}};
    return reply;
}

}  // namespace vx::mcp::tools
