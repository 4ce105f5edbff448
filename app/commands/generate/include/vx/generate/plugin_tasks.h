// The commands that reach the kernel's own speech and image plugins instead
// of worker processes: the voice list (without loading the plugin), whole and
// streamed synthesis, the minimal text-to-image request, and the text-to-video
// ticket that starts nothing. Each loads its plugin on demand first.
#pragma once

#include "vx/events/events.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/plugins/tts.h"
#include "vx/records/engine_requests.h"
#include "vx/requests/image.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::app::generate {

using PluginReply = std::expected<vx::Json, std::string>;

// ensure_plugin_loaded, its failure as "加载插件 {id} 失败: {kernel error}".
std::expected<void, std::string> run_kernel_plugin_task(kernel::Kernel& kernel, std::string_view id);

PluginReply list_voices(const kernel::Kernel& kernel);
PluginReply synthesize_tts(kernel::Kernel& kernel, records::TTSRequest request);
// Every chunk goes out on `channel` as one text message before the reply;
// a chunk that cannot be sent is dropped and the synthesis goes on.
PluginReply synthesize_tts_stream(kernel::Kernel& kernel, records::TTSRequest request, ChannelSender channel);
// 1024 × 1024 unless the request says otherwise, 4 steps, cfg 1.
PluginReply t2i(kernel::Kernel& kernel, const LegacyT2IRequest& request);
// A fresh "pending" ticket; nothing is recorded or started.
PluginReply t2v();

// The channel text of one chunk: {"sample_rate","pcm","finished"}.
std::string chunk_text(const plugins::TtsStreamChunk& chunk);

}  // namespace vx::app::generate
