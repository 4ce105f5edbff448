// The audio mix of the final render: each track's chain (effects, volume or
// volume curve, preset, fades, trim, delay on every channel), the ducking
// key and sidechain compression, one mix over a base that lasts the whole
// video (its own sound, or silence of the total length), and loudness
// normalisation. A label feeding several inputs is split with asplit.
#include "vx/video/audio_fx.h"
#include "vx/video/media_input.h"
#include "vx/video/render_graph.h"
#include "vx/video/video_messages.h"
#include "vx/video/transcode_numbers.h"
#include "vx/video/transcode_text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vx::app::video {
namespace {

// One filter chain of the graph. Labels are stored with their brackets, and ins is empty for a
// source that generates its own sound.
struct Node {
    std::vector<std::string> ins;
    std::string body;
    std::string out;
};

// A colon marks a stream of an input file, such as "[0:a]". ffmpeg lets several filters read the
// same input stream, so these need no asplit, whereas a label produced inside the graph can be
// consumed once.
bool is_input_pad(const std::string& label) { return label.find(':') != std::string::npos; }

// Renders the nodes; a produced label consumed more than once gets an asplit
// right after its producer and each consumer its own copy.
std::string render_nodes(std::vector<Node> nodes) {
    // Uses are counted over all nodes before anything is renamed, since a producer must know its
    // full number of consumers. If "[a1]" feeds both the ducking key and the mix, its chain is
    // followed by "[a1]asplit=2[a1c0][a1c1];" and the two consumers read "[a1c0]" and "[a1c1]".
    std::map<std::string, int> uses;
    for (auto& n : nodes)
        for (auto& in : n.ins)
            if (!is_input_pad(in)) ++uses[in];
    std::map<std::string, int> next;
    for (auto& n : nodes)
        for (auto& in : n.ins)
            if (!is_input_pad(in) && uses[in] > 1) {
                // Drops the brackets so that the copy number can go inside them.
                std::string stem = in.substr(1, in.size() - 2);
                in = fmt::format("[{}c{}]", stem, next[in]++);
            }
    std::string text;
    for (auto& n : nodes) {
        for (auto& in : n.ins) text += in;
        text += n.body + n.out + ";";
        auto u = uses.find(n.out);
        if (u != uses.end() && u->second > 1) {
            std::string stem = n.out.substr(1, n.out.size() - 2);
            text += fmt::format("{}asplit={}", n.out, u->second);
            for (int k = 0; k < u->second; ++k) text += fmt::format("[{}c{}]", stem, k);
            text += ";";
        }
    }
    return text;
}

// Converts seconds to whole milliseconds: 1.5 gives 1500 and a negative delay gives 0.
uint64_t delay_ms(double delay) {
    double ms = std::round(std::max(delay, 0.0) * 1000);
    // Written as a negated comparison so that NaN also takes this branch. Casting NaN or a value
    // beyond the range of uint64_t would be undefined behaviour.
    if (!(ms < 18446744073709551615.0)) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ms);
}

// A positive duration is what makes a track a voice here: it is trimmed to that length and drives
// the ducking of other tracks.
bool is_voice(const vx::records::AudioTrackSpec& t) { return t.duration && *t.duration > 0; }

// The delay has to stay last. The curves, fades and trim count time from the track's own
// beginning, and a delay placed earlier would shift the sound away from them.
std::string track_chain(const vx::records::AudioTrackSpec& t, double total) {
    std::string chain;
    for (auto& f : audio_fx_filters(t.fx)) chain += (chain.empty() ? "" : ",") + f;
    double vol = std::clamp(t.volume, 0.0, 2.0);
    // The fade-out is placed against this length: the voice's own duration, or the total for other
    // tracks. A voice of 4 seconds with a 1 second fade gets st=3.000.
    double len = std::max(is_voice(t) ? *t.duration : total, 0.1);
    // The floor of 0.1 keeps the fade curves from dividing by zero when the total is unknown.
    double span = std::max(total, 0.1);
    std::string curve = lower(trim(t.volCurve));
    std::string v = fixed(vol, 3), sp = fixed(span, 3);
    // The curves need eval=frame, because volume otherwise evaluates its expression only once. The
    // quotes protect the commas inside min and max. "wave" moves between 0.4 and 1.0 of the volume
    // every 8 seconds, "pulse" between 0.2 and 1.0 every 2 seconds.
    if (curve == "wave")
        chain += ",volume='" + v + "*(0.7+0.3*sin(2*PI*t/8))':eval=frame";
    else if (curve == "pulse")
        chain += ",volume='" + v + "*(0.6+0.4*sin(2*PI*t/2))':eval=frame";
    else if (curve == "fadein")
        chain += ",volume='" + v + "*min(t/" + sp + ",1)':eval=frame";
    else if (curve == "fadeout")
        chain += ",volume='" + v + "*max(1-t/" + sp + ",0)':eval=frame";
    else
        chain += ",volume=" + v;
    // An unknown or blank preset adds no filter.
    std::string preset = lower(trim(t.audioFx));
    if (preset == "bass")
        chain += ",equalizer=f=100:width_type=h:width=120:g=6";
    else if (preset == "warm")
        chain += ",equalizer=f=500:width_type=h:width=400:g=3";
    else if (preset == "bright")
        chain += ",equalizer=f=8000:width_type=h:width=3000:g=4";
    else if (preset == "phone")
        chain += ",highpass=f=300,lowpass=f=3400";
    else if (preset == "denoise")
        chain += ",afftdn=nf=-25";
    if (t.fadeIn > 0) chain += ",afade=in:st=0:d=" + fixed(t.fadeIn, 3);
    // A fade as long as the track or longer is left out, as it would have to start at or before
    // zero.
    if (t.fadeOut > 0 && len > t.fadeOut)
        chain += ",afade=out:st=" + fixed(len - t.fadeOut, 3) + ":d=" + fixed(t.fadeOut, 3);
    if (is_voice(t)) chain += ",atrim=0:" + fixed(*t.duration, 3);
    // all=1 delays every channel, whatever the track's layout.
    chain += fmt::format(",adelay={}:all=1", delay_ms(t.delay));
    // Each filter above brings its own leading comma, so one is left at the front when there were
    // no effects. The chain is never empty here, because a volume filter is always added.
    if (chain.front() == ',') chain.erase(0, 1);
    return chain;
}

}  // namespace

// Appends the audio part to g.text and returns the label to map. An empty optional is not an
// error: it means there is nothing to hear.
std::expected<std::optional<std::string>, std::string> audio_mix_step(
    RenderGraph& g, const std::vector<vx::records::AudioTrackSpec>& tracks, const AudioMixInput& in) {
    bool own_sound = !in.video_muted && in.video_has_audio;
    std::vector<Node> nodes;
    for (size_t i = 0; i < tracks.size(); ++i) {
        auto& t = tracks[i];
        if (auto ok = require_input_file(t.file, msg::kTrackMissing); !ok) {
            g.text += render_nodes(nodes);  // the chains before it stay, as they were built
            return std::unexpected(ok.error());
        }
        nodes.push_back({{fmt::format("[{}:a]", in.overlay_count + 1 + i)}, track_chain(t, in.total),
                         fmt::format("[a{}]", i)});
    }

    std::optional<std::string> label;
    if (!tracks.empty()) {
        // Ducking key: the video's own sound and the voice tracks.
        std::optional<std::string> key;
        bool any_ducking = std::any_of(tracks.begin(), tracks.end(), [](auto& t) { return t.ducking; });
        // If neither the video's sound nor a voice is available, key stays empty and the ducking
        // tracks go into the mix uncompressed.
        if (any_ducking) {
            std::vector<std::string> k;
            if (own_sound) k.push_back("[0:a]");
            for (size_t i = 0; i < tracks.size(); ++i)
                if (is_voice(tracks[i])) k.push_back(fmt::format("[a{}]", i));
            if (k.size() == 1) key = k[0];
            if (k.size() >= 2) {
                // Keys are summed in pairs. With three of them, the first two make "[s0]", then
                // "[s0]" and the third make "[side]". normalize=0 keeps amix from lowering the
                // levels, which would weaken the ducking.
                std::string acc = k[0];
                for (size_t j = 1; j < k.size(); ++j) {
                    std::string target = j + 1 == k.size() ? "[side]" : fmt::format("[s{}]", j - 1);
                    nodes.push_back({{acc, k[j]}, "amix=inputs=2:duration=longest:normalize=0", target});
                    acc = target;
                }
                key = "[side]";
            }
        }
        std::vector<std::string> mix;
        for (size_t i = 0; i < tracks.size(); ++i) {
            auto& t = tracks[i];
            std::string c = fmt::format("[a{}]", i);
            if (t.ducking && key) {
                // Maps the amount onto a compression ratio from 1 to 20: 0 leaves the track as it
                // is, and 0.5 gives 10.5.
                double ratio = 1 + 19 * std::clamp(t.duckAmount, 0.0, 1.0);
                nodes.push_back({{c, *key},
                                 fmt::format("sidechaincompress=threshold={}:ratio={}:attack={}:release={}:makeup=1",
                                             fixed(std::clamp(t.duckThreshold, 0.001, 1.0), 3), fixed(ratio, 1),
                                             fixed(std::clamp(t.duckAttack, 1.0, 2000.0), 1),
                                             fixed(std::clamp(t.duckRelease, 10.0, 5000.0), 1)),
                                 fmt::format("[d{}]", i)});
                c = fmt::format("[d{}]", i);
            }
            mix.push_back(c);
        }
        // The base comes first and sets the length, so a short track never
        // cuts the sound of the rest of the video.
        std::string base;
        // With no sound of its own and no usable total there is no base, and the mix then lasts as
        // long as its longest track.
        if (own_sound) {
            base = "[0:a]";
        } else if (in.total > 0.05) {
            nodes.push_back({{}, fmt::format("anullsrc=r={}:cl=stereo:d={}", in.sample_rate, fixed(in.total, 3)), "[abase]"});
            base = "[abase]";
        }
        std::vector<std::string> ins;
        if (!base.empty()) ins.push_back(base);
        ins.insert(ins.end(), mix.begin(), mix.end());
        // This happens only for a single track without a base; anull passes it through just to
        // give it the common label.
        if (ins.size() == 1)
            nodes.push_back({ins, "anull", "[aout]"});
        else
            nodes.push_back({ins,
                             fmt::format("amix=inputs={}:duration={}:normalize=0", ins.size(),
                                         base.empty() ? "longest" : "first"),
                             "[aout]"});
        label = "[aout]";
    } else if (own_sound) {
        // Without tracks the video's sound needs no filter, so the plain stream name is returned,
        // without brackets.
        label = "0:a";
    }
    g.text += render_nodes(std::move(nodes));

    if (in.loudness && label) {
        // Targets outside the range are pulled in, so -3 becomes -5.0. With no label there is
        // nothing to normalise and the setting has no effect.
        double target = std::clamp(*in.loudness, -40.0, -5.0);
        if (!g.text.empty() && g.text.back() != ';') g.text += ";";
        // The unbracketed "0:a" suits -map, but inside a graph it must be written as "[0:a]".
        std::string input = label->front() == '[' ? *label : "[" + *label + "]";
        g.text += input + "loudnorm=I=" + fixed(target, 1) + ":TP=-1.5:LRA=11[anorm]";
        label = "[anorm]";
    }
    return label;
}

}  // namespace vx::app::video
