// The texts and the event of the IndexTTS speech tasks.
#pragma once

#include <string_view>

namespace vx::app::indextts::msg {

inline constexpr std::string_view kVoiceMissing = "训练音色不存在: {}";  // the voice as given
inline constexpr std::string_view kNoReference = "IndexTTS 需要参考音频（声音克隆），或选择训练音色";
inline constexpr std::string_view kWorkerMissing =
    "未找到 indextts worker: {}（请先构建 worker/indextts-worker）";  // worker path
inline constexpr std::string_view kSynthesizing = "合成中 {}/{} 段";  // chunk number from 1, chunks announced

// Each chunk line of the worker, as it came.
inline constexpr std::string_view kChunkEvent = "indextts-stream-chunk";

}  // namespace vx::app::indextts::msg
