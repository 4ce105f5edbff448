// The download links of the MCP server (vx/mcp/links.h).
#include "vx/mcp/links.h"

#include "vx/data_layout.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/http_util.h"
#include "vx/paths.h"
#include "vx/records/lookups.h"
#include "vx/records/media_kind.h"
#include "vx/shell/output_dirs.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace fs = std::filesystem;

namespace vx::mcp {

namespace {

// The lower-case extension of a UTF-8 file name; nothing for a name that is not UTF-8.
std::optional<std::string> utf8_extension(const fs::path& path, std::string& name) {
    // Filled before the UTF-8 check, so the caller's `name` is set even when nothing is returned.
    name = path.filename().string();
    if (!utf8::valid(name)) return std::nullopt;
    const auto dot = name.rfind('.');
    // The text after the last dot: "clip.final.MP4" gives "mp4". A name without a dot gives an
    // empty extension, which differs from the nothing returned for a name that is not UTF-8.
    return dot == std::string::npos ? std::string() : ascii_lower(std::string_view(name).substr(dot + 1));
}

}  // namespace

// Compares exactly, so `ext` has to arrive in lower case and without its dot, as utf8_extension()
// yields it.
bool is_output_video_extension(std::string_view ext) {
    static constexpr std::array<std::string_view, 5> kVideos = {"mp4", "mov", "mkv", "m4v", "webm"};
    return std::ranges::find(kVideos, ext) != kVideos.end();
}

// Only the file name goes into the link. The folder of `path` is not looked at here, so the caller
// has to know that the file lies in the output folder.
std::optional<std::string> artifact_url_for_path(std::string_view token, const fs::path& path) {
    std::string name;
    const auto ext = utf8_extension(path, name);
    if (!ext || !is_output_video_extension(*ext)) return std::nullopt;
    // Without a public base URL there is nothing to build on, and the caller gets no link, just as
    // for a file of the wrong type.
    const auto base = public_base_url();
    if (!base) return std::nullopt;
    return fmt::format("{}/output/{}?token={}", *base, percent_encode_path(name), token);
}

// The extension and the cache folder have to agree before a link is made: a .wav is tried only
// against the audio cache and an .mp4 only against the proxy cache. A .wav lying in the proxy
// cache therefore gets none.
std::optional<std::string> media_url_for_path(std::string_view token, const fs::path& path) {
    std::string name;
    const auto ext = utf8_extension(path, name);
    if (!ext) return std::nullopt;
    const std::vector<fs::path> roots = {paths::data_home_dir()};
    std::string_view kind;
    using layout::Place;
    const fs::path cache(layout::row(Place::cache).name);
    if (*ext == "wav" && records::media_route_visitor(roots, cache, fs::path(layout::row(Place::audio_cache).name), path))
        kind = "audio";
    else if (*ext == "mp4" && records::media_route_visitor(roots, cache, fs::path(layout::row(Place::proxy_cache).name), path))
        kind = "proxy";
    else
        return std::nullopt;
    const auto base = public_base_url();
    if (!base) return std::nullopt;
    return fmt::format("{}/media/{}/{}?token={}", *base, kind, percent_encode_path(name), token);
}

// The "url" key is present in either case, as null when the artifact has no link.
vx::Json to_json(const RunArtifact& a) {
    return {{"name", a.name}, {"path", a.path}, {"bytes", a.bytes}, {"kind", a.kind},
            {"url", a.url ? vx::Json(*a.url) : vx::Json()}};
}

// An unknown run and a run without a readable artifacts folder both give an empty list, not an
// error. Subfolders are not descended into.
std::vector<RunArtifact> list_run_artifacts(std::string_view token, std::string_view execution_id) {
    std::vector<RunArtifact> out;
    const auto run_dir = app::find_run_dir(execution_id);
    if (!run_dir) return out;
    std::error_code ec;
    fs::directory_iterator it(*run_dir / "artifacts", ec);
    if (ec) return out;
    // Asked once for the whole list. Without it the files are still listed, only without links.
    const auto base = public_base_url();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failed step ends the listing, and what was gathered so far is returned.
        if (ec) break;
        const fs::path& p = it->path();
        // A link could name a file outside the folder, which the route would refuse anyway.
        if (it->is_symlink(ec) || !fs::is_regular_file(p, ec)) continue;
        // A file that vanishes between the listing and this call is skipped, so one lost file does
        // not cost the rest.
        const auto size = fs::file_size(p, ec);
        if (ec) continue;
        RunArtifact a;
        // The shown texts may have bytes replaced to be valid UTF-8; the link below encodes the
        // original bytes, so it still names the file on disk.
        a.name = utf8::lossy(p.filename().string());
        a.path = utf8::lossy(p.string());
        a.bytes = size;
        a.kind = std::string(records::media_kind_of_name(p.filename().string()));
        if (base)
            a.url = fmt::format("{}/artifacts/{}/{}?token={}", *base, execution_id,
                                percent_encode_path(p.filename().string()), token);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace vx::mcp
