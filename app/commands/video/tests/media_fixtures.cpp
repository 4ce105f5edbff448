// ffprobe reader for the tests: stream durations, sizes, codecs.
#include "media_fixtures.h"

#include "vx/json.h"

namespace vx::app::video::testing {

// Returns the defaults, with durations of -1 and zero counts, when ffprobe fails or its output
// does not parse, so a caller's checks fail on the values.
Probed probe(const std::filesystem::path& file) {
    RunOptions o;
    o.collect_stdout = true;
    auto r = run_ffmpeg({ffmpeg::ffprobe_command(), "-v", "error", "-show_entries",
                         "stream=codec_type,codec_name,width,height,duration,channels", "-of", "json", file.string()},
                        o);
    Probed p;
    if (!r) return p;
    auto doc = json::parse(r->out);
    if (!doc) return p;
    for (auto& s : (*doc)["streams"]) {
        ++p.streams;
        // ffprobe writes durations as text, hence stod; a stream without one keeps -1.
        double d = s.contains("duration") ? std::stod(s["duration"].get<std::string>()) : -1;
        // With several streams of one type, the last one's facts remain, while streams counts them
        // all.
        if (s["codec_type"] == "video") {
            p.video = d;
            p.width = s["width"].get<int>();
            p.height = s["height"].get<int>();
            p.vcodec = s["codec_name"].get<std::string>();
        } else if (s["codec_type"] == "audio") {
            p.audio = d;
            p.acodec = s["codec_name"].get<std::string>();
            p.channels = s["channels"].get<int>();
        }
    }
    return p;
}

}  // namespace vx::app::video::testing
