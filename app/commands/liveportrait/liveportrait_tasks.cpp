// LivePortrait animation on the one-shot worker frame: the input checks,
// the command line and the phase labels.
#include "vx/liveportrait/liveportrait_tasks.h"

#include "vx/liveportrait/liveportrait_messages.h"
#include "vx/worker_task/oneshot_worker.h"

#include <fmt/format.h>

#include <utility>

namespace vx::app::liveportrait {

namespace {

using records::LivePortraitTask;

// Animates a portrait through one worker run. The source image and driving video are checked, then
// the one-shot frame takes over with callbacks that build the first record and the command line.
// The status call uses the same table and this constant's feature name, so the two sides must keep
// sharing it; the callback here words a failed exit.
const worker_task::OneShotFeature kLivePortrait{
    "liveportrait", "liveportrait",
    [](int code, const std::string& log) { return fmt::format(msg::kFailed, code, log); }};

}  // namespace

// The first four values are positional, the rest are flag and value pairs. Zeros are not left out:
// an untouched request gives --fps 0 --max-frames 0.
std::vector<std::string> liveportrait_args(const LivePortraitRequest& r, const std::string& out,
                                           const std::string& work) {
    return {"--run", r.sourcePath, r.drivingPath, out, "--fps", std::to_string(r.fps), "--max-frames",
            std::to_string(r.maxFrames), "--work", work};
}

// "infer" becomes "逐帧动画推理", while a name not in the table is returned as a view of the caller's
// text, which must stay alive.
std::string_view liveportrait_phase_label(std::string_view phase) {
    static constexpr worker_task::PhaseName kLabels[] = {
        {"init", "初始化"},           {"load_models", "加载模型"},     {"prepare_source", "分析源图"},
        {"decode_video", "解码驱动视频"}, {"infer", "逐帧动画推理"}, {"encode", "编码输出"},
        {"done", "完成"}};
    return worker_task::phase_label(kLabels, phase);
}

std::expected<vx::Json, std::string> generate_liveportrait(const kernel::Kernel& kernel, LivePortraitState& tasks,
                                                           const LivePortraitRequest& params) {
    // The source is tested first, so it is the one named when both are missing. A refusal here
    // comes before any task exists.
    if (!worker_task::metadata_readable(params.sourcePath))
        return std::unexpected(fmt::format(msg::kSourceMissing, params.sourcePath));
    if (!worker_task::metadata_readable(params.drivingPath))
        return std::unexpected(fmt::format(msg::kDrivingMissing, params.drivingPath));
    // Both callbacks refer to params, so they have to be finished before the caller's request goes
    // away.
    return worker_task::launch_oneshot_task<LivePortraitTask>(
        kernel, tasks, kLivePortrait, params.outPath,
        [&](std::string id, std::string out) {
            return LivePortraitTask{std::move(id),     std::string(worker_task::kRunning),
                                    0,                 std::string(worker_task::kStarting),
                                    params.sourcePath, params.drivingPath,
                                    std::move(out),    std::nullopt};
        },
        [&](const std::string& out, const std::string& work) { return liveportrait_args(params, out, work); });
}

// The label function is passed along so that a phase read from the worker's progress file is
// translated before it is shown.
vx::Json get_liveportrait_status(const LivePortraitState& tasks, std::string_view task_id) {
    return worker_task::oneshot_status_reply(tasks, task_id, kLivePortrait.feature, liveportrait_phase_label);
}

}  // namespace vx::app::liveportrait
