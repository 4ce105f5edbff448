// The studio timeline as the front end and agents hand it to the back end:
// clips of the four tracks, their effect records and the export settings.
// These records are only read (never written back); every choice-like field
// is free text for the video tools to interpret, no range is checked here.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/record_name.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::records {

// A transform without time. Every field defaults to 0, scale and opacity too.
struct KfPoint {
    double x = 0;
    double y = 0;
    double scale = 0;
    double rotate = 0;
    double opacity = 0;
    bool operator==(const KfPoint&) const = default;
};
VX_RECORD(KfPoint,
    vx::field("x", &KfPoint::x).defaulted(),
    vx::field("y", &KfPoint::y).defaulted(),
    vx::field("scale", &KfPoint::scale).defaulted(),
    vx::field("rotate", &KfPoint::rotate).defaulted(),
    vx::field("opacity", &KfPoint::opacity).defaulted())
VX_RECORD_EXTERN(KfPoint)

// A transform at a time; every field defaults to 0.
struct KfPointSpec {
    double t = 0;
    double x = 0;
    double y = 0;
    double scale = 0;
    double rotate = 0;
    double opacity = 0;
    bool operator==(const KfPointSpec&) const = default;
};
VX_RECORD(KfPointSpec,
    vx::field("t", &KfPointSpec::t).defaulted(),
    vx::field("x", &KfPointSpec::x).defaulted(),
    vx::field("y", &KfPointSpec::y).defaulted(),
    vx::field("scale", &KfPointSpec::scale).defaulted(),
    vx::field("rotate", &KfPointSpec::rotate).defaulted(),
    vx::field("opacity", &KfPointSpec::opacity).defaulted())
VX_RECORD_EXTERN(KfPointSpec)

// The start and end transform of a clip.
struct Kf {
    std::optional<KfPoint> from;
    std::optional<KfPoint> to;
    bool operator==(const Kf&) const = default;
};
VX_RECORD(Kf,
    vx::field("from", &Kf::from).defaulted(),
    vx::field("to", &Kf::to).defaulted())
VX_RECORD_EXTERN(Kf)

// A shape mask: the timeline clip's MaskJson, whose shape key is "type", and
// the clip transcode's MaskSpec (render_records.h), whose key is "maskType".
template <vx::RecordName Name, vx::RecordName TypeKey>
struct MaskRecord {
    std::string maskType;
    double feather = 0;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> w;
    std::optional<double> h;
    bool invert = false;
    bool operator==(const MaskRecord&) const = default;
};
template <vx::RecordName Name, vx::RecordName TypeKey>
constexpr bool json_is_record(const MaskRecord<Name, TypeKey>*) { return true; }
template <vx::RecordName Name, vx::RecordName TypeKey>
const auto& json_record(const MaskRecord<Name, TypeKey>*) {
    using M = MaskRecord<Name, TypeKey>;
    static const auto table = vx::record<M>(Name.view(),
        vx::field(TypeKey.view(), &M::maskType).defaulted(),
        vx::field("feather", &M::feather).defaulted(),
        vx::field("x", &M::x).defaulted(),
        vx::field("y", &M::y).defaulted(),
        vx::field("w", &M::w).defaulted(),
        vx::field("h", &M::h).defaulted(),
        vx::field("invert", &M::invert).defaulted());
    return table;
}

using MaskJson = MaskRecord<"MaskJson", "type">;
VX_RECORD_EXTERN(MaskJson)

// Picture-in-picture placement, every field optional: the timeline clip's
// Pip and the clip transcode's PipSpec (render_records.h).
template <vx::RecordName Name>
struct PipRecord {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> scale;
    std::optional<double> rotate;
    std::optional<double> opacity;
    bool operator==(const PipRecord&) const = default;
};
template <vx::RecordName Name>
constexpr bool json_is_record(const PipRecord<Name>*) { return true; }
template <vx::RecordName Name>
const auto& json_record(const PipRecord<Name>*) {
    using P = PipRecord<Name>;
    static const auto table = vx::record<P>(Name.view(),
        vx::field("x", &P::x).defaulted(),
        vx::field("y", &P::y).defaulted(),
        vx::field("scale", &P::scale).defaulted(),
        vx::field("rotate", &P::rotate).defaulted(),
        vx::field("opacity", &P::opacity).defaulted());
    return table;
}

using Pip = PipRecord<"Pip">;
VX_RECORD_EXTERN(Pip)

// Crop margins: left, top, right, bottom.
struct CropSpec {
    std::optional<double> l;
    std::optional<double> t;
    std::optional<double> r;
    std::optional<double> b;
    bool operator==(const CropSpec&) const = default;
};
VX_RECORD(CropSpec,
    vx::field("l", &CropSpec::l).defaulted(),
    vx::field("t", &CropSpec::t).defaulted(),
    vx::field("r", &CropSpec::r).defaulted(),
    vx::field("b", &CropSpec::b).defaulted())
VX_RECORD_EXTERN(CropSpec)

// The transition between two clips; both fields required.
struct TransitionSpec {
    std::string type;
    double duration = 0;
    bool operator==(const TransitionSpec&) const = default;
};
VX_RECORD(TransitionSpec,
    vx::field("type", &TransitionSpec::type),
    vx::field("duration", &TransitionSpec::duration))
VX_RECORD_EXTERN(TransitionSpec)

// Colour correction. Outside input: `lut` is a file path, unchecked here.
struct ColorSpec {
    double brightness = 0;
    double contrast = 0;
    double saturation = 0;
    double temp = 0;
    std::optional<std::string> lut;
    bool operator==(const ColorSpec&) const = default;
};
VX_RECORD(ColorSpec,
    vx::field("brightness", &ColorSpec::brightness).defaulted(),
    vx::field("contrast", &ColorSpec::contrast).defaulted(),
    vx::field("saturation", &ColorSpec::saturation).defaulted(),
    vx::field("temp", &ColorSpec::temp).defaulted(),
    vx::field("lut", &ColorSpec::lut).defaulted())
VX_RECORD_EXTERN(ColorSpec)

// Chroma key.
struct ChromaSpec {
    std::string key;
    std::optional<std::string> color;
    std::optional<double> threshold;
    std::optional<double> softness;
    std::optional<double> despill;
    bool operator==(const ChromaSpec&) const = default;
};
VX_RECORD(ChromaSpec,
    vx::field("key", &ChromaSpec::key).defaulted(),
    vx::field("color", &ChromaSpec::color).defaulted(),
    vx::field("threshold", &ChromaSpec::threshold).defaulted(),
    vx::field("softness", &ChromaSpec::softness).defaulted(),
    vx::field("despill", &ChromaSpec::despill).defaulted())
VX_RECORD_EXTERN(ChromaSpec)

// Audio processing settings.
struct AudioFxSpec {
    double eqLow = 0;
    double eqMid = 0;
    double eqHigh = 0;
    double denoise = 0;
    double pitch = 0;
    std::string channels;
    bool operator==(const AudioFxSpec&) const = default;
};
VX_RECORD(AudioFxSpec,
    vx::field("eqLow", &AudioFxSpec::eqLow).defaulted(),
    vx::field("eqMid", &AudioFxSpec::eqMid).defaulted(),
    vx::field("eqHigh", &AudioFxSpec::eqHigh).defaulted(),
    vx::field("denoise", &AudioFxSpec::denoise).defaulted(),
    vx::field("pitch", &AudioFxSpec::pitch).defaulted(),
    vx::field("channels", &AudioFxSpec::channels).defaulted())
VX_RECORD_EXTERN(AudioFxSpec)

// One clip of the editor's timeline; the four tracks share this record and
// each fills the fields of its own track. No key is required.
// Outside input: `id`, `videoPath`, `audioPath` and `voicePath` (and the
// `lut` of `tone`) name files; the consumers confine them before use.
struct TimelineClip {
    std::string id;
    std::string label;
    std::optional<std::string> kind;
    std::optional<std::string> videoPath;
    std::optional<std::string> audioPath;
    std::optional<std::string> text;
    std::optional<double> start;
    double duration = 0;
    std::optional<double> trimStart;
    std::optional<std::string> voicePath;
    std::optional<double> voiceVolume;
    std::optional<std::string> volCurve;
    std::optional<std::string> audioFx;
    std::optional<AudioFxSpec> audioProc;
    std::optional<bool> ducking;
    std::optional<double> duckAmount;
    std::optional<double> duckThreshold;
    std::optional<double> duckAttack;
    std::optional<double> duckRelease;
    std::optional<double> fadeIn;
    std::optional<double> fadeOut;
    std::optional<uint32_t> fontSize;
    std::optional<std::string> color;
    std::optional<std::string> stroke;
    std::optional<std::string> fontFamily;
    std::optional<double> strokeWidth;
    std::optional<std::string> position;
    std::optional<std::string> animation;
    std::optional<std::string> textBg;
    std::optional<double> textBgOpacity;
    std::optional<double> textBgPad;
    std::optional<double> volume;
    std::optional<double> speed;
    std::optional<std::string> speedCurve;
    std::optional<Kf> kf;
    std::optional<std::vector<KfPointSpec>> kfPoints;
    std::optional<ColorSpec> tone;
    std::optional<MaskJson> mask;
    std::optional<ChromaSpec> chroma;
    std::optional<std::string> flip;
    std::optional<std::string> blend;
    std::optional<Pip> pip;
    std::optional<CropSpec> crop;
    std::optional<std::string> bg;
    std::optional<TransitionSpec> transition;
    bool operator==(const TimelineClip&) const = default;
};
VX_RECORD(TimelineClip,
    vx::field("id", &TimelineClip::id).defaulted(),
    vx::field("label", &TimelineClip::label).defaulted(),
    vx::field("kind", &TimelineClip::kind).defaulted(),
    vx::field("videoPath", &TimelineClip::videoPath).defaulted(),
    vx::field("audioPath", &TimelineClip::audioPath).defaulted(),
    vx::field("text", &TimelineClip::text).defaulted(),
    vx::field("start", &TimelineClip::start).defaulted(),
    vx::field("duration", &TimelineClip::duration).defaulted(),
    vx::field("trimStart", &TimelineClip::trimStart).defaulted(),
    vx::field("voicePath", &TimelineClip::voicePath).defaulted(),
    vx::field("voiceVolume", &TimelineClip::voiceVolume).defaulted(),
    vx::field("volCurve", &TimelineClip::volCurve).defaulted(),
    vx::field("audioFx", &TimelineClip::audioFx).defaulted(),
    vx::field("audioProc", &TimelineClip::audioProc).defaulted(),
    vx::field("ducking", &TimelineClip::ducking).defaulted(),
    vx::field("duckAmount", &TimelineClip::duckAmount).defaulted(),
    vx::field("duckThreshold", &TimelineClip::duckThreshold).defaulted(),
    vx::field("duckAttack", &TimelineClip::duckAttack).defaulted(),
    vx::field("duckRelease", &TimelineClip::duckRelease).defaulted(),
    vx::field("fadeIn", &TimelineClip::fadeIn).defaulted(),
    vx::field("fadeOut", &TimelineClip::fadeOut).defaulted(),
    vx::field("fontSize", &TimelineClip::fontSize).defaulted(),
    vx::field("color", &TimelineClip::color).defaulted(),
    vx::field("stroke", &TimelineClip::stroke).defaulted(),
    vx::field("fontFamily", &TimelineClip::fontFamily).defaulted(),
    vx::field("strokeWidth", &TimelineClip::strokeWidth).defaulted(),
    vx::field("position", &TimelineClip::position).defaulted(),
    vx::field("animation", &TimelineClip::animation).defaulted(),
    vx::field("textBg", &TimelineClip::textBg).defaulted(),
    vx::field("textBgOpacity", &TimelineClip::textBgOpacity).defaulted(),
    vx::field("textBgPad", &TimelineClip::textBgPad).defaulted(),
    vx::field("volume", &TimelineClip::volume).defaulted(),
    vx::field("speed", &TimelineClip::speed).defaulted(),
    vx::field("speedCurve", &TimelineClip::speedCurve).defaulted(),
    vx::field("kf", &TimelineClip::kf).defaulted(),
    vx::field("kfPoints", &TimelineClip::kfPoints).defaulted(),
    vx::field("tone", &TimelineClip::tone).defaulted(),
    vx::field("mask", &TimelineClip::mask).defaulted(),
    vx::field("chroma", &TimelineClip::chroma).defaulted(),
    vx::field("flip", &TimelineClip::flip).defaulted(),
    vx::field("blend", &TimelineClip::blend).defaulted(),
    vx::field("pip", &TimelineClip::pip).defaulted(),
    vx::field("crop", &TimelineClip::crop).defaulted(),
    vx::field("bg", &TimelineClip::bg).defaulted(),
    vx::field("transition", &TimelineClip::transition).defaulted())
VX_RECORD_EXTERN(TimelineClip)

// The output settings of a timeline export. "w", "h" and "fps" are required;
// the other defaults are the reader's (senders usually give every key).
struct ExportSettings {
    uint32_t w = 0;
    uint32_t h = 0;
    uint32_t fps = 0;
    uint32_t crf = 20;
    std::string abitrate = "192k";
    uint32_t asr = 48000;
    bool normalizeLoudness = false;
    std::optional<double> coverTime;
    bool operator==(const ExportSettings&) const = default;
};
VX_RECORD(ExportSettings,
    vx::field("w", &ExportSettings::w),
    vx::field("h", &ExportSettings::h),
    vx::field("fps", &ExportSettings::fps),
    vx::field("crf", &ExportSettings::crf).defaulted(20u),
    vx::field("abitrate", &ExportSettings::abitrate).defaulted(std::string("192k")),
    vx::field("asr", &ExportSettings::asr).defaulted(48000u),
    vx::field("normalizeLoudness", &ExportSettings::normalizeLoudness).defaulted(false),
    vx::field("coverTime", &ExportSettings::coverTime).defaulted())
VX_RECORD_EXTERN(ExportSettings)

namespace msg {
// "{key} 解析失败: {message}": a clip list argument of the agent tool that
// does not read.
inline constexpr std::string_view kArgumentUnreadable = " 解析失败: ";
}  // namespace msg

// One clip list argument of the agent export tool: an empty list when
// `arguments` is not an object or has no `key`; otherwise the value read as a
// list of clips, a failure giving "{key} 解析失败: {message}".
std::expected<std::vector<TimelineClip>, std::string> read_clip_list_argument(
    const vx::Json& arguments, std::string_view key);

}  // namespace vx::records
