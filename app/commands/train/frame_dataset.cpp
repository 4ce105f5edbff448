// Frame datasets: ffmpeg samples a video into a private folder inside the
// dataset, the frames are moved in (never in place of a FIFO, a device or a
// socket: the dataset is looked at before ffmpeg runs and each name again
// before its move), and the images get their captions.
#include "vx/train/frame_dataset.h"

#include "vx/data_dirs.h"
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/paths.h"
#include "vx/private_dir.h"
#include "vx/train/train_lines.h"
#include "vx/train/train_messages.h"
#include "vx/utf8.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/media_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace fs = std::filesystem;

namespace vx::app::train {

namespace {

bool is_image(const fs::path& p) {
    const std::string name = vx::utf8::lossy(p.filename().string());
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext == "jpg" || ext == "jpeg" || ext == "png";
}

constexpr std::string_view kFramePattern = "frame_%04d.jpg";

// The first name of ffmpeg's frames in `dir` at which a FIFO, a device, a
// socket or a folder stands (a link followed): a frame is never put in its place.
std::optional<std::string> refused_frame(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("frame_") || !name.ends_with(".jpg")) continue;
        if (auto refused = vx::unreplaceable_target(it->path())) return vx::write_failure_text(it->path(), *refused);
    }
    return std::nullopt;
}

// Moves ffmpeg's frames from the private folder into the dataset, over
// earlier frames of the same names; the names moved, or the first target
// that is no regular file (planted while ffmpeg ran).
std::expected<std::set<fs::path>, std::string> move_frames(const fs::path& from, const fs::path& to) {
    std::set<fs::path> moved;
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code move_ec;
        const fs::path target = to / it->path().filename();
        if (auto refused = vx::unreplaceable_target(target)) return std::unexpected(vx::write_failure_text(target, *refused));
        fs::rename(it->path(), target, move_ec);
        if (!move_ec) moved.insert(target);
    }
    return moved;
}

}  // namespace

fs::path frames_folder(const ExtractFramesRequest& request) {
    const std::string_view out = vx::paths::trim_white_space(request.out_dir);
    if (!out.empty()) return fs::path(std::string(out));
    const fs::path name = fs::path(request.video_path).filename();
    const bool plain = !name.empty() && name != "." && name != "..";
    return vx::paths::app_root() / "character" / "dataset" / (plain ? fs::path(request.video_path).stem() : "dataset");
}

std::string frames_filter(const ExtractFramesRequest& request) {
    const float fps = request.fps ? std::max(*request.fps, 0.05f) : 1.0f;
    const uint32_t size = request.size ? std::clamp(*request.size, 256u, 768u) : 512u;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, fps, std::chars_format::fixed);
    return fmt::format("fps={},scale='min({},iw)':-2", std::string_view(buf, r.ptr), size);
}

std::expected<vx::Json, std::string> extract_frame_dataset(const ExtractFramesRequest& request, std::stop_token stop) {
    const fs::path video(request.video_path);
    std::error_code ec;
    if (!fs::exists(video, ec)) return std::unexpected(fmt::format(msg::kVideoMissing, request.video_path));
    if (auto usable = video::require_input_file(video, msg::kVideoMissing); !usable)
        return std::unexpected(usable.error());
    const fs::path dir = frames_folder(request);
    const std::string caption_given(vx::paths::trim_white_space(request.caption));
    const std::string caption = caption_given.empty() ? std::string(msg::kDefaultCaption) : caption_given;
    vx::paths::create_dirs(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreateDatasetFailed, ec.message()));

    if (auto refused = refused_frame(dir)) return std::unexpected(fmt::format(msg::kExtractFailed, *refused));
    auto work = vx::PrivateDir::create(dir, ".frames-");
    if (!work) return std::unexpected(fmt::format(msg::kCreateDatasetFailed, work.error()));
    auto run = video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-y", "-i", video::path_arg(video), "-vf",
                                  frames_filter(request), "-q:v", "2", (work->path() / kFramePattern).string()},
                                 {.stop = stop});
    if (!run) {
        if (run.error().kind == video::RunError::Kind::StartFailed)
            return std::unexpected(fmt::format(msg::kFfmpegStartFailed, run.error().detail));
        return std::unexpected(
            fmt::format(msg::kExtractFailed, run.error().detail.empty() ? run.error().err : run.error().detail));
    }
    const auto moved = move_frames(work->path(), dir);
    if (!moved) return std::unexpected(fmt::format(msg::kExtractFailed, moved.error()));
    const std::set<fs::path>& written = *moved;
    if (written.empty()) return std::unexpected(std::string(msg::kNoFramesExtracted));

    std::vector<fs::path> images;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kListDatasetFailed, ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format(msg::kListDatasetFailed, ec.message()));
        if (is_image(it->path())) images.push_back(it->path());
    }
    std::ranges::sort(images);
    for (const auto& image : images) {
        const fs::path txt = fs::path(image).replace_extension("txt");
        if (!written.contains(image) && fs::exists(fs::symlink_status(txt, ec))) continue;
        // Captions are rewritten by any later run: no flush to disk for each.
        (void)vx::write_file_atomic(txt, caption, {.sync = false});
    }
    vx::Json reply = vx::Json::object();
    reply["outDir"] = path_text(dir);
    reply["frames"] = images.size();
    return reply;
}

}  // namespace vx::app::train
