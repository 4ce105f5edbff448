// The media tool arms. Transcription, audio extraction and preview proxies
// start a background job at once and are polled by task id in the serving
// state's media table; the probe, the frame analysis and the two inline
// files (an upload, an inpainting mask) answer within the call.
#pragma once

#include "vx/json.h"
#include "vx/mcp/jsonrpc.h"

#include <cstdint>

namespace vx::mcp::tools {

// Decoded inline limits: an upload, a mask (both inclusive).
inline constexpr std::uint64_t kInlineUploadBytes = 6291456;
inline constexpr std::uint64_t kInlineMaskBytes = 8388608;

ToolOutcome transcribe_tool(const vx::Json& args, ToolContext& context);
ToolOutcome extract_audio_tool(const vx::Json& args, ToolContext& context);
ToolOutcome preview_proxy_tool(const vx::Json& args, ToolContext& context);
ToolOutcome media_status_tool(const vx::Json& args, ToolContext& context);

ToolOutcome probe_video_tool(const vx::Json& args, ToolContext& context);
ToolOutcome analyze_frame_tool(const vx::Json& args, ToolContext& context);
ToolOutcome upload_file_tool(const vx::Json& args, ToolContext& context);
ToolOutcome write_mask_tool(const vx::Json& args, ToolContext& context);

}  // namespace vx::mcp::tools
