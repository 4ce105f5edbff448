// MuseTalk lip sync on the one-shot worker frame: the input and mode checks,
// the command line (reals in plain shortest decimals) and the phase labels.
#include "vx/musetalk/musetalk_tasks.h"

#include "vx/musetalk/musetalk_messages.h"
#include "vx/video/transcode_numbers.h"
#include "vx/worker_task/oneshot_worker.h"

#include <fmt/format.h>

#include <utility>

namespace vx::app::musetalk {

namespace {

using records::LipSyncTask;

// Starting a task and reading its status both draw on this one description, so they agree on the
// feature name. The lambda builds the failure text from the exit code and the log path.
const worker_task::OneShotFeature kMuseTalk{
    "musetalk", "musetalk", [](int code, const std::string& log) { return fmt::format(msg::kFailed, code, log); }};

}  // namespace

// The first three values after --run are told apart by position alone; the rest are pairs of flag
// and value. Reals avoid std::to_string, which would write 1.5 as "1.500000".
std::vector<std::string> musetalk_args(const MuseTalkRequest& r, const std::string& out, const std::string& work) {
    return {"--run",
            r.videoPath,
            r.audioPath,
            out,
            "--fps",
            std::to_string(r.fps),
            "--extra-margin",
            std::to_string(r.extraMargin),
            "--expand",
            video::shortest(r.expand),
            "--mode",
            r.parsingMode,
            "--left-cheek",
            std::to_string(r.leftCheekWidth),
            "--right-cheek",
            std::to_string(r.rightCheekWidth),
            "--bbox-smooth",
            video::shortest(r.bboxSmooth),
            "--work",
            work};
}

// An unknown phase comes back as the view that was passed in, so that result is valid just as long
// as the caller's text.
std::string_view musetalk_phase_label(std::string_view phase) {
    static constexpr worker_task::PhaseName kLabels[] = {
        {"init", "初始化"},         {"load_models", "加载模型"},      {"decode_video", "解码视频"},
        {"decode_audio", "解码音频"}, {"face_align", "人脸检测/编码"}, {"infer", "口型推理"},
        {"encode", "编码输出"},      {"done", "完成"}};
    return worker_task::phase_label(kLabels, phase);
}

// The checks run in the order video, audio, mode, and the first that fails gives the answer.
std::expected<vx::Json, std::string> generate_musetalk(const kernel::Kernel& kernel, MuseTalkState& tasks,
                                                       const MuseTalkRequest& params) {
    if (!worker_task::metadata_readable(params.videoPath))
        return std::unexpected(fmt::format(msg::kVideoMissing, params.videoPath));
    if (!worker_task::metadata_readable(params.audioPath))
        return std::unexpected(fmt::format(msg::kAudioMissing, params.audioPath));
    // The comparison is exact: "JAW" and an empty mode are both refused.
    if (params.parsingMode != "jaw" && params.parsingMode != "raw")
        return std::unexpected(fmt::format(msg::kBadMode, params.parsingMode));
    // Both lambdas capture params by reference, so they may be called only while this function is
    // running.
    return worker_task::launch_oneshot_task<LipSyncTask>(
        kernel, tasks, kMuseTalk, params.outPath,
        [&](std::string id, std::string out) {
            // The values are matched to the record by position, so this list must follow the order
            // of LipSyncTask's fields. The output path is the one handed in, not params.outPath,
            // which may be absent.
            return LipSyncTask{std::move(id), std::string(worker_task::kRunning), 0, std::string(worker_task::kStarting),
                               params.videoPath, params.audioPath, std::move(out), std::nullopt};
        },
        [&](const std::string& out, const std::string& work) { return musetalk_args(params, out, work); });
}

// The label function is passed along so that the worker's phase names are shown as display text.
vx::Json get_musetalk_status(const MuseTalkState& tasks, std::string_view task_id) {
    return worker_task::oneshot_status_reply(tasks, task_id, kMuseTalk.feature, musetalk_phase_label);
}

}  // namespace vx::app::musetalk
