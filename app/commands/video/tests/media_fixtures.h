// Small media made with lavfi sources for the video tool tests, and an
// ffprobe reader of the facts the tests check.
#pragma once

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/ffmpeg_run.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::app::video::testing {

// Runs ffmpeg with `args` (after "-v error -y"); fails the test on error.
inline void make_media(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ffmpeg::ffmpeg_command(), "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_ffmpeg(argv);
    ASSERT_TRUE(r) << r.error().err;
}

// A clip with picture (testsrc2) and stereo sine sound.
inline std::filesystem::path make_clip(const std::filesystem::path& out, double seconds, int w = 128, int h = 72,
                                       int fps = 25) {
    make_media({"-f", "lavfi", "-i", "testsrc2=s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=" +
                                         std::to_string(fps) + ":d=" + std::to_string(seconds),
                "-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + std::to_string(seconds), "-ac", "2", "-c:v",
                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", out.string()});
    return out;
}

struct Probed {
    double video = -1, audio = -1;
    int width = 0, height = 0, streams = 0, channels = 0;
    std::string vcodec, acodec;
};

// "<prefix><n lower-case hex digits><suffix>" (std::regex warns under the sanitizer build).
inline bool generated_name(const std::string& s, std::string_view prefix, std::size_t n, std::string_view suffix) {
    if (s.size() != prefix.size() + n + suffix.size() || !s.starts_with(prefix) || !s.ends_with(suffix)) return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Stream facts from ffprobe (decoded durations: last frame end).
Probed probe(const std::filesystem::path& file);

}  // namespace vx::app::video::testing
