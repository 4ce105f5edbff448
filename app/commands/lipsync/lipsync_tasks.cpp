// LatentSync lip sync on the one-shot worker frame: the input checks, the
// command line (guidance in plain shortest decimals) and the phase labels.
#include "vx/lipsync/lipsync_tasks.h"

#include "vx/lipsync/lipsync_messages.h"
#include "vx/video/transcode_numbers.h"
#include "vx/worker_task/oneshot_worker.h"

#include <fmt/format.h>

#include <utility>

namespace vx::app::lipsync {

namespace {

using records::LipSyncTask;

// Starts a LatentSync worker run and reports on it. A request passes the file checks, then the
// one-shot frame is given two callbacks, one for the first record and one for the command line;
// later status calls read the same table. This constant ties both halves together, and its
// callback words a failed exit from the exit number and the log path.
const worker_task::OneShotFeature kLatentSync{
    "latentsync", "lipsync", [](int code, const std::string& log) { return fmt::format(msg::kFailed, code, log); }};

}  // namespace

// The first four values are positional. Guidance goes through shortest because six fixed decimals
// would turn 1e-7 into 0.000000; this way it stays 0.0000001.
std::vector<std::string> latentsync_args(const LipSyncRequest& r, const std::string& out, const std::string& work) {
    return {"--run", r.videoPath, r.audioPath, out, "--fps", std::to_string(r.fps), "--steps", std::to_string(r.steps),
            "--guidance", video::shortest(r.guidance), "--work", work};
}

// Names match exactly, so "Denoise" comes back unchanged. Such a result still views the caller's
// text and must not outlive it.
std::string_view lipsync_phase_label(std::string_view phase) {
    static constexpr worker_task::PhaseName kLabels[] = {
        {"init", "初始化"},        {"load_models", "加载模型"}, {"decode_video", "解码视频"}, {"decode_audio", "解码音频"},
        {"face_align", "人脸对齐"}, {"audio_feat", "音频特征"},  {"denoise", "去噪采样"},     {"restore", "还原帧"},
        {"encode", "编码输出"},     {"done", "完成"}};
    return worker_task::phase_label(kLabels, phase);
}

std::expected<vx::Json, std::string> generate_lipsync(const kernel::Kernel& kernel, LipSyncState& tasks,
                                                      const LipSyncRequest& params) {
    // Both checks come before the launch, so a refused request leaves no record. With both files
    // missing, the video is the one reported.
    if (!worker_task::metadata_readable(params.videoPath))
        return std::unexpected(fmt::format(msg::kVideoMissing, params.videoPath));
    if (!worker_task::metadata_readable(params.audioPath))
        return std::unexpected(fmt::format(msg::kAudioMissing, params.audioPath));
    // The callbacks hold params by reference, so they must run while the caller's request is
    // alive.
    return worker_task::launch_oneshot_task<LipSyncTask>(
        kernel, tasks, kLatentSync, params.outPath,
        [&](std::string id, std::string out) {
            return LipSyncTask{std::move(id), std::string(worker_task::kRunning), 0, std::string(worker_task::kStarting),
                               params.videoPath, params.audioPath, std::move(out), std::nullopt};
        },
        [&](const std::string& out, const std::string& work) { return latentsync_args(params, out, work); });
}

vx::Json get_lipsync_status(const LipSyncState& tasks, std::string_view task_id) {
    return worker_task::oneshot_status_reply(tasks, task_id, kLatentSync.feature, lipsync_phase_label);
}

}  // namespace vx::app::lipsync
