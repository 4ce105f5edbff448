// The arms that answer within the call (vx/mcp/tools/media_tools.h): a
// video's duration, one frame's histograms and waveform, and the two inline
// files, decoded from base64, size-checked, and written whole through a
// temporary sibling: an upload into the uploads folder, a mask into the
// masks folder.
#include "vx/mcp/tools/media_tools.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/flow/graphs/graphs.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/http_util.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/args.h"
#include "vx/paths.h"
#include "vx/record.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"
#include "vx/uuid.h"
#include "vx/video/analysis.h"
#include "vx/video/probe.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>

namespace fs = std::filesystem;

namespace vx::mcp::tools {

namespace {

// One frame grab never needs long; a hung ffmpeg is ended after this.
constexpr std::chrono::seconds kFrameTimeLimit{60};

// The decoded bytes of "content_base64": the decoder's text, or "empty".
Arg<std::string> inline_bytes(const vx::Json& args) {
    auto text = arg_string(args, "content_base64");
    if (!text) return text;
    auto bytes = decode_base64(*text);
    if (!bytes) return bytes;
    if (bytes->empty()) return std::unexpected(std::string(msg::kInlineEmpty));
    return bytes;
}

}  // namespace

ToolOutcome probe_video_tool(const vx::Json& args, ToolContext&) {
    auto path = arg_string(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    try {
        auto duration = app::video::probe_duration_by_ffmpeg(paths::in_data_home(*path).string());
        if (!duration) return std::unexpected(std::move(duration.error()));
        return vx::Json{{"path", *path}, {"duration", *duration}};
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format(msg::kProbeThreadFailed, e.what()));
    }
}

ToolOutcome analyze_frame_tool(const vx::Json& args, ToolContext&) {
    auto video = arg_string(args, "video");
    if (!video) return std::unexpected(std::move(video.error()));
    auto time = req_number(args, "time");
    if (!time) return std::unexpected(std::move(time.error()));
    try {
        app::video::RunControl control;
        control.time_limit = kFrameTimeLimit;
        auto sample = app::video::analyze_frame(paths::in_data_home(*video).string(), *time, control);
        if (!sample) return std::unexpected(std::move(sample.error()));
        return vx::to_json_value(*sample);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format(msg::kAnalyzeThreadFailed, e.what()));
    }
}

// The size is checked before the name, so an oversized file with a bad name
// reports its size; the name gives only the extension.
ToolOutcome upload_file_tool(const vx::Json& args, ToolContext& context) {
    auto name = arg_string(args, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto bytes = inline_bytes(args);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() > kInlineUploadBytes)
        return std::unexpected(fmt::format(msg::kInlineTooLarge, static_cast<double>(bytes->size()) / 1048576.0));
    const auto ext = upload_extension(*name);
    if (!ext) return std::unexpected(std::string(mcp::msg::kUploadExtension));

    const fs::path dir = app::uploads_dir();
    std::error_code ec;
    vx::paths::create_dirs(dir, ec);
    if (ec) return std::unexpected(fmt::format(mcp::msg::kUploadDirFailed, ec.message()));
    const std::string stored = fmt::format("{}.{}", uuid_v4(), *ext);
    const fs::path file = dir / stored;
    if (auto written = write_file_atomic(file, *bytes); !written)
        return std::unexpected(fmt::format(mcp::msg::kUploadCreateFailed, written.error().message()));

    fs::path absolute = fs::absolute(file, ec);
    if (ec) absolute = file;
    const std::string host = context.server ? context.server->host : "127.0.0.1";
    const std::uint16_t port = context.server ? context.server->port : 0;
    const std::string token = context.server ? context.server->token : "";
    const std::string base = public_base_url().value_or(fmt::format("http://{}:{}", host, port));
    return vx::Json{{"path", utf8::lossy(absolute.string())},
                    {"url", fmt::format("{}/files/{}?token={}", base, stored, token)},
                    {"name", stored},
                    {"bytes", bytes->size()}};
}

ToolOutcome write_mask_tool(const vx::Json& args, ToolContext&) {
    auto bytes = inline_bytes(args);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() > kInlineMaskBytes) return std::unexpected(std::string(msg::kMaskTooLarge));
    auto path = app::flow_graphs::flow_write_mask(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    if (!path) return std::unexpected(std::move(path.error()));
    return vx::Json{{"path", std::move(*path)}};
}

}  // namespace vx::mcp::tools
