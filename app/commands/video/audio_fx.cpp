// audio_fx_filters: afftdn, equalizer bands, the resample/asetrate/atempo
// pitch shift and the pan channel modes.
#include "vx/video/audio_fx.h"

#include "vx/video/transcode_numbers.h"
#include "vx/video/transcode_text.h"

#include <algorithm>
#include <cmath>

namespace vx::app::video {

// Clamps the numeric settings and builds ffmpeg audio filters in a fixed order, leaving out a
// stage at its neutral value, so the list can come back empty.
std::vector<std::string> audio_fx_filters(const vx::records::AudioFxSpec& fx) {
    std::vector<std::string> out;
    double dn = std::clamp(fx.denoise, 0.0, 1.0);
    // The noise floor runs from just above -35 dB up to -15 dB; 0.5 gives nf=-25.0.
    if (dn > 0) out.push_back("afftdn=nf=" + fixed(dn * 20 - 35, 1));
    const std::pair<int, double> bands[] = {{100, fx.eqLow}, {1000, fx.eqMid}, {8000, fx.eqHigh}};
    for (auto [freq, gain] : bands) {
        double g = std::clamp(gain, -12.0, 12.0);
        // A smaller gain would print as 0.0 and change nothing.
        if (std::abs(g) >= 0.05)
            out.push_back(fmt::format("equalizer=f={}:width_type=o:width=2:g={}", freq, fixed(g, 1)));
    }
    double p = std::clamp(fx.pitch, -12.0, 12.0);
    if (std::abs(p) >= 0.01) {
        double k = std::pow(2.0, p / 12);
        // asetrate shifts pitch and speed together and atempo undoes the speed: pitch 12 gives
        // 96000 and 0.500000. The first aresample fixes the rate that k scales.
        out.push_back("aresample=48000,asetrate=" + shortest(48000 * k) + ",aresample=48000,atempo=" +
                      fixed(1 / k, 6));
    }
    std::string ch = lower(trim(fx.channels));
    // Converting to stereo first gives pan a c1 even for mono input.
    if (ch == "mono")
        out.push_back("aformat=channel_layouts=stereo,pan=stereo|c0=0.5*c0+0.5*c1|c1=0.5*c0+0.5*c1");
    else if (ch == "left")
        out.push_back("aformat=channel_layouts=stereo,pan=stereo|c0=c0|c1=0*c1");
    else if (ch == "right")
        out.push_back("aformat=channel_layouts=stereo,pan=stereo|c0=0*c0|c1=c1");
    else if (ch == "stereo")
        out.push_back("aformat=channel_layouts=stereo");
    return out;
}

}  // namespace vx::app::video
