// Inputs of the final render (audio tracks, burnt-in subtitles, overlays) and
// the mask and picture-in-picture arguments of a clip transcode. Only read,
// never written; text fields are passed on to the video tools unchanged.
// The nested effect records (AudioFxSpec, ChromaSpec, CropSpec) and the mask
// and picture-in-picture records are the timeline's.
#pragma once

#include "vx/record.h"
#include "vx/records/timeline_records.h"

#include <optional>
#include <string>
#include <vector>

namespace vx::records {

// One audio track mixed into the final render. Outside input: `file` is a
// path, confined by the render before use.
struct AudioTrackSpec {
    std::string file;
    double delay = 0;
    double volume = 1;
    double fadeIn = 0;
    double fadeOut = 0;
    std::string volCurve;
    std::string audioFx;
    AudioFxSpec fx;
    std::optional<double> duration;
    bool ducking = false;
    double duckAmount = 0.7;
    double duckThreshold = 0.05;
    double duckAttack = 20;
    double duckRelease = 300;
    bool operator==(const AudioTrackSpec&) const = default;
};
VX_RECORD(AudioTrackSpec,
    vx::field("file", &AudioTrackSpec::file),
    vx::field("delay", &AudioTrackSpec::delay).defaulted(0.0),
    vx::field("volume", &AudioTrackSpec::volume).defaulted(1.0),
    vx::field("fadeIn", &AudioTrackSpec::fadeIn).defaulted(0.0),
    vx::field("fadeOut", &AudioTrackSpec::fadeOut).defaulted(0.0),
    vx::field("volCurve", &AudioTrackSpec::volCurve).defaulted(),
    vx::field("audioFx", &AudioTrackSpec::audioFx).defaulted(),
    vx::field("fx", &AudioTrackSpec::fx).defaulted(),
    vx::field("duration", &AudioTrackSpec::duration).defaulted(),
    vx::field("ducking", &AudioTrackSpec::ducking).defaulted(false),
    vx::field("duckAmount", &AudioTrackSpec::duckAmount).defaulted(0.7),
    vx::field("duckThreshold", &AudioTrackSpec::duckThreshold).defaulted(0.05),
    vx::field("duckAttack", &AudioTrackSpec::duckAttack).defaulted(20.0),
    vx::field("duckRelease", &AudioTrackSpec::duckRelease).defaulted(300.0))
VX_RECORD_EXTERN(AudioTrackSpec)

// One burnt-in subtitle; text, start and end are required.
struct SubSpec {
    std::string text;
    double start = 0;
    double end = 0;
    uint32_t fontSize = 0;
    std::string color;
    std::string stroke;
    std::string fontFamily;
    double strokeWidth = 3;
    std::string position;
    std::string animation;
    std::string bgColor;
    double bgOpacity = 0.7;
    double bgPad = 12;
    bool operator==(const SubSpec&) const = default;
};
VX_RECORD(SubSpec,
    vx::field("text", &SubSpec::text),
    vx::field("start", &SubSpec::start),
    vx::field("end", &SubSpec::end),
    vx::field("fontSize", &SubSpec::fontSize).defaulted(0u),
    vx::field("color", &SubSpec::color).defaulted(),
    vx::field("stroke", &SubSpec::stroke).defaulted(),
    vx::field("fontFamily", &SubSpec::fontFamily).defaulted(),
    vx::field("strokeWidth", &SubSpec::strokeWidth).defaulted(3.0),
    vx::field("position", &SubSpec::position).defaulted(),
    vx::field("animation", &SubSpec::animation).defaulted(),
    vx::field("bgColor", &SubSpec::bgColor).defaulted(),
    vx::field("bgOpacity", &SubSpec::bgOpacity).defaulted(0.7),
    vx::field("bgPad", &SubSpec::bgPad).defaulted(12.0))
VX_RECORD_EXTERN(SubSpec)

// A keyframe of an overlay: the time is required, the transform optional.
struct KfPt {
    double t = 0;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> scale;
    std::optional<double> rotate;
    std::optional<double> opacity;
    bool operator==(const KfPt&) const = default;
};
VX_RECORD(KfPt,
    vx::field("t", &KfPt::t),
    vx::field("x", &KfPt::x).defaulted(),
    vx::field("y", &KfPt::y).defaulted(),
    vx::field("scale", &KfPt::scale).defaulted(),
    vx::field("rotate", &KfPt::rotate).defaulted(),
    vx::field("opacity", &KfPt::opacity).defaulted())
VX_RECORD_EXTERN(KfPt)

// One picture or video laid over the main video. Outside input: `file` is a
// path, confined by the render before use.
struct OverlaySpec {
    std::string file;
    double start = 0;
    double end = 0;
    std::string blendMode;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> scale;
    std::optional<double> rotate;
    std::optional<double> opacity;
    std::optional<ChromaSpec> chroma;
    std::optional<std::string> flip;
    std::optional<std::vector<KfPt>> kf;
    std::optional<CropSpec> crop;
    bool operator==(const OverlaySpec&) const = default;
};
VX_RECORD(OverlaySpec,
    vx::field("file", &OverlaySpec::file),
    vx::field("start", &OverlaySpec::start),
    vx::field("end", &OverlaySpec::end),
    vx::field("blendMode", &OverlaySpec::blendMode).defaulted(),
    vx::field("x", &OverlaySpec::x).defaulted(),
    vx::field("y", &OverlaySpec::y).defaulted(),
    vx::field("scale", &OverlaySpec::scale).defaulted(),
    vx::field("rotate", &OverlaySpec::rotate).defaulted(),
    vx::field("opacity", &OverlaySpec::opacity).defaulted(),
    vx::field("chroma", &OverlaySpec::chroma).defaulted(),
    vx::field("flip", &OverlaySpec::flip).defaulted(),
    vx::field("kf", &OverlaySpec::kf).defaulted(),
    vx::field("crop", &OverlaySpec::crop).defaulted())
VX_RECORD_EXTERN(OverlaySpec)

// The mask and picture-in-picture arguments of a clip transcode: the clip's
// records under their own names ("maskType" for the mask's "type").
using MaskSpec = MaskRecord<"MaskSpec", "maskType">;
VX_RECORD_EXTERN(MaskSpec)
using PipSpec = PipRecord<"PipSpec">;
VX_RECORD_EXTERN(PipSpec)

}  // namespace vx::records
