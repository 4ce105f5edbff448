// The texts of the video nodes.
#pragma once

#include <string_view>

namespace vx::app::flow::video_ops::msg {

// Holds the texts that the video handlers return as failures, plus the pieces of one budget
// report. Those with {} are filled by fmt::format, so their placeholders must keep matching the
// arguments in number, order and type.
inline constexpr std::string_view kLtx2EmptyPrompt =
    "提示词为空：请检查上游「提示词优化」是否真的产出了文本，或在该节点里直接填写提示词";
inline constexpr std::string_view kDenoiseEmptyPrompt = "提示词为空：请检查上游「提示词优化」是否真的产出了文本";
inline constexpr std::string_view kRefConflict =
    "参考图和首尾帧不能同时用：要锁住起止画面请换成「图生视频」（H3 i2v）那张卡；参考生视频只用参考图 / 参考视频 / "
    "参考音频";
// With a budget of 12 and a size of 20 this reads 12GB and 20.0GB, followed by the streamed
// verdict.
inline constexpr std::string_view kBudget = "显存预算 {}GB / 模型 {:.1f}GB → {}";  // budget, size, verdict
inline constexpr std::string_view kFitsWhole = "transformer 可全量常驻";
inline constexpr std::string_view kStreamed = "transformer 需流式搬运（慢）";
inline constexpr std::string_view kLtx2NoVideo = "ltx2 worker 返回里没有视频路径";
inline constexpr std::string_view kH3NoVideo = "h3 worker 返回里没有视频路径";
inline constexpr std::string_view kBadStepName = "视频算子名无效：{}";       // capability
inline constexpr std::string_view kUnknownStep = "未知的视频算子：{}";       // capability
inline constexpr std::string_view kStepNoOutput = "ltx2 算子 {} 没有返回 `{}`";  // capability, port

}  // namespace vx::app::flow::video_ops::msg
