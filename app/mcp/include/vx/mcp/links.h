// The download links the MCP server hands to agents: a finished video in the
// output folder, the files of a run's artifacts folder (listed with their
// kind and size), and the results of media jobs. Each link is the public base
// URL, the route, the percent-coded file name and the server token; without a
// base URL there is no link.
#pragma once

#include "vx/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::mcp {

// The extensions (lower case) of the videos the "/output/" route serves.
bool is_output_video_extension(std::string_view ext);

// "{base}/output/{name}?token={token}" for a video name (mp4, mov, mkv, m4v,
// webm in any case); only the file name of `path` is used.
std::optional<std::string> artifact_url_for_path(std::string_view token, const std::filesystem::path& path);
// "{base}/media/audio/{name}?token=…" for a wav inside cache/transcribe_tmp,
// "{base}/media/proxy/{name}?token=…" for an mp4 inside cache/proxy (both
// under the data home); nothing for any other file.
std::optional<std::string> media_url_for_path(std::string_view token, const std::filesystem::path& path);

struct RunArtifact {
    std::string name;
    std::string path;
    std::uint64_t bytes = 0;
    std::string kind;  // "video", "audio", "image" or "file"
    std::optional<std::string> url;
};
vx::Json to_json(const RunArtifact& artifact);
// The regular files directly in the run's artifacts folder, in listing order;
// empty when the run or the folder does not exist.
std::vector<RunArtifact> list_run_artifacts(std::string_view token, std::string_view execution_id);

}  // namespace vx::mcp
