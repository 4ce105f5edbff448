// Replies the back end hands to the front end and to agents: export task
// status, frame colour analysis, media and ffmpeg probes, clean-up reports,
// media files found for a project, recent projects and the voice library.
// All are written; only the recent-projects list is also read back.
#pragma once

#include "vx/record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx::records {

// A finished video.
struct VideoInfo {
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    double durationSec = 0;
    bool operator==(const VideoInfo&) const = default;
};
VX_RECORD(VideoInfo,
    vx::field("path", &VideoInfo::path),
    vx::field("width", &VideoInfo::width),
    vx::field("height", &VideoInfo::height),
    vx::field("fps", &VideoInfo::fps),
    vx::field("durationSec", &VideoInfo::durationSec))
VX_RECORD_EXTERN(VideoInfo)

// The status of one timeline export task; "result" and "error" are written
// only when set.
struct TaskProgress {
    std::string taskId;
    std::string state;  // "running", "done", "failed", "cancelled"
    double progress = 0;
    std::string msg;
    std::optional<VideoInfo> result;
    std::optional<std::string> error;
    bool operator==(const TaskProgress&) const = default;
};
VX_RECORD(TaskProgress,
    vx::field("taskId", &TaskProgress::taskId),
    vx::field("state", &TaskProgress::state),
    vx::field("progress", &TaskProgress::progress),
    vx::field("msg", &TaskProgress::msg),
    vx::field("result", &TaskProgress::result).omit_if_none(),
    vx::field("error", &TaskProgress::error).omit_if_none())
VX_RECORD_EXTERN(TaskProgress)

// The frame that the colour analysis works on: 8-bit RGB, this size.
struct ColorSampleGeometry {
    static constexpr size_t width = 320;
    static constexpr size_t height = 180;
    static constexpr size_t bytes = width * height * 3;
    static constexpr size_t bands = 64;
    static constexpr size_t band_width = width / bands;
};

// The colour analysis of one frame: 256-bin histograms (pixel counts) and the
// mean luma of each of 64 column bands.
struct ColorSample {
    std::array<uint32_t, 256> r{};
    std::array<uint32_t, 256> g{};
    std::array<uint32_t, 256> b{};
    std::array<uint32_t, 256> luma{};
    std::array<uint32_t, ColorSampleGeometry::bands> wave{};
    bool operator==(const ColorSample&) const = default;
};
VX_RECORD(ColorSample,
    vx::field("r", &ColorSample::r),
    vx::field("g", &ColorSample::g),
    vx::field("b", &ColorSample::b),
    vx::field("luma", &ColorSample::luma),
    vx::field("wave", &ColorSample::wave))
VX_RECORD_EXTERN(ColorSample)

// Analyses a 320x180 RGB24 frame (row by row, 3 bytes a pixel): luma is
// 0.299 R + 0.587 G + 0.114 B to the nearest integer, at most 255; wave
// element k is the luma sum of columns 5k..5k+4 divided by 180, rounded.
// None when `rgb` holds fewer bytes than one frame; bytes past it are ignored.
std::optional<ColorSample> color_sample_of_frame(std::span<const uint8_t> rgb);

// What a probe of a media file found. Codec and channel keys are null when
// the stream is absent.
struct MediaInfo {
    std::string path;
    std::string kind;  // "image", "audio" or "video"
    double durationSec = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    double fps = 0;
    bool hasAudio = false;
    std::optional<std::string> videoCodec;
    std::optional<std::string> audioCodec;
    std::optional<uint32_t> audioChannels;
    bool operator==(const MediaInfo&) const = default;
};
VX_RECORD(MediaInfo,
    vx::field("path", &MediaInfo::path),
    vx::field("kind", &MediaInfo::kind),
    vx::field("durationSec", &MediaInfo::durationSec),
    vx::field("width", &MediaInfo::width),
    vx::field("height", &MediaInfo::height),
    vx::field("fps", &MediaInfo::fps),
    vx::field("hasAudio", &MediaInfo::hasAudio),
    vx::field("videoCodec", &MediaInfo::videoCodec),
    vx::field("audioCodec", &MediaInfo::audioCodec),
    vx::field("audioChannels", &MediaInfo::audioChannels))
VX_RECORD_EXTERN(MediaInfo)

// Where ffmpeg and ffprobe were found.
struct FfmpegProbe {
    bool found = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::optional<std::string> probe_path;
    std::optional<std::string> probe_version;
    bool operator==(const FfmpegProbe&) const = default;
};
VX_RECORD(FfmpegProbe,
    vx::field("found", &FfmpegProbe::found),
    vx::field("path", &FfmpegProbe::path),
    vx::field("version", &FfmpegProbe::version),
    vx::field("probe_path", &FfmpegProbe::probe_path),
    vx::field("probe_version", &FfmpegProbe::probe_version))
VX_RECORD_EXTERN(FfmpegProbe)

// The video encoder that exports use: libx264 until a hardware encoder is
// found, and the preference flag, which is on at start.
struct EncoderStatus {
    bool found = false;
    std::string version;
    std::string codec = "libx264";
    bool hardware = false;
    std::vector<std::string> candidates;
    bool preferHardware = true;
    bool operator==(const EncoderStatus&) const = default;
};
VX_RECORD(EncoderStatus,
    vx::field("found", &EncoderStatus::found),
    vx::field("version", &EncoderStatus::version),
    vx::field("codec", &EncoderStatus::codec),
    vx::field("hardware", &EncoderStatus::hardware),
    vx::field("candidates", &EncoderStatus::candidates),
    vx::field("preferHardware", &EncoderStatus::preferHardware))
VX_RECORD_EXTERN(EncoderStatus)

// What a clean-up of the output folder removed.
struct CleanupReport {
    uint64_t dirsRemoved = 0;
    uint64_t filesRemoved = 0;
    uint64_t bytesFreed = 0;
    bool operator==(const CleanupReport&) const = default;
};
VX_RECORD(CleanupReport,
    vx::field("dirsRemoved", &CleanupReport::dirsRemoved),
    vx::field("filesRemoved", &CleanupReport::filesRemoved),
    vx::field("bytesFreed", &CleanupReport::bytesFreed))
VX_RECORD_EXTERN(CleanupReport)

// What a repair of the asset table did.
struct PurgeReport {
    uint64_t repaired = 0;
    uint64_t removed = 0;
    bool operator==(const PurgeReport&) const = default;
};
VX_RECORD(PurgeReport,
    vx::field("repaired", &PurgeReport::repaired),
    vx::field("removed", &PurgeReport::removed))
VX_RECORD_EXTERN(PurgeReport)

// A media file found by a folder scan, ready to be added to a project.
struct AssetCandidate {
    std::string filePath;
    std::string label;
    std::string assetType;
    std::string folder;
    bool operator==(const AssetCandidate&) const = default;
};
VX_RECORD(AssetCandidate,
    vx::field("filePath", &AssetCandidate::filePath),
    vx::field("label", &AssetCandidate::label),
    vx::field("assetType", &AssetCandidate::assetType),
    vx::field("folder", &AssetCandidate::folder))
VX_RECORD_EXTERN(AssetCandidate)

// One recently opened studio project; the list is also stored, newest first,
// as compact text in the setting "studio.recent" and read back from there.
// Outside input when read back: `path` names a project file.
struct RecentProject {
    std::string path;
    std::string name;
    uint64_t openedAt = 0;  // seconds since 1970-01-01 UTC
    bool operator==(const RecentProject&) const = default;
};
VX_RECORD(RecentProject,
    vx::field("path", &RecentProject::path),
    vx::field("name", &RecentProject::name),
    vx::field("openedAt", &RecentProject::openedAt))
VX_RECORD_EXTERN(RecentProject)

// One saved reference voice.
struct VoiceLibraryEntry {
    std::string name;
    std::string audioPath;
    std::string text;
    std::string createdAt;
    bool operator==(const VoiceLibraryEntry&) const = default;
};
VX_RECORD(VoiceLibraryEntry,
    vx::field("name", &VoiceLibraryEntry::name),
    vx::field("audioPath", &VoiceLibraryEntry::audioPath),
    vx::field("text", &VoiceLibraryEntry::text),
    vx::field("createdAt", &VoiceLibraryEntry::createdAt))
VX_RECORD_EXTERN(VoiceLibraryEntry)

// One trained voice; values missing from its metadata files are null.
struct TrainedVoiceInfo {
    std::string name;
    std::string backend;
    std::string createdAt;
    std::optional<uint32_t> steps;
    std::optional<uint64_t> samples;
    std::optional<uint64_t> tensors;
    std::optional<uint8_t> cond;
    bool operator==(const TrainedVoiceInfo&) const = default;
};
VX_RECORD(TrainedVoiceInfo,
    vx::field("name", &TrainedVoiceInfo::name),
    vx::field("backend", &TrainedVoiceInfo::backend),
    vx::field("createdAt", &TrainedVoiceInfo::createdAt),
    vx::field("steps", &TrainedVoiceInfo::steps),
    vx::field("samples", &TrainedVoiceInfo::samples),
    vx::field("tensors", &TrainedVoiceInfo::tensors),
    vx::field("cond", &TrainedVoiceInfo::cond))
VX_RECORD_EXTERN(TrainedVoiceInfo)

// One segment of a voice training dataset (times in seconds).
struct VoiceDatasetSegment {
    std::string fileName;
    std::string wavPath;
    std::string audioPath;
    std::string text;
    double start = 0;
    double end = 0;
    double duration = 0;
    bool operator==(const VoiceDatasetSegment&) const = default;
};
VX_RECORD(VoiceDatasetSegment,
    vx::field("fileName", &VoiceDatasetSegment::fileName),
    vx::field("wavPath", &VoiceDatasetSegment::wavPath),
    vx::field("audioPath", &VoiceDatasetSegment::audioPath),
    vx::field("text", &VoiceDatasetSegment::text),
    vx::field("start", &VoiceDatasetSegment::start),
    vx::field("end", &VoiceDatasetSegment::end),
    vx::field("duration", &VoiceDatasetSegment::duration))
VX_RECORD_EXTERN(VoiceDatasetSegment)

// The reply of the voice dataset commands (prepare, apply edits).
struct VoiceDatasetReply {
    std::string outDir;
    std::optional<std::string> mergedAudio;
    std::vector<VoiceDatasetSegment> segments;
    bool operator==(const VoiceDatasetReply&) const = default;
};
VX_RECORD(VoiceDatasetReply,
    vx::field("outDir", &VoiceDatasetReply::outDir),
    vx::field("mergedAudio", &VoiceDatasetReply::mergedAudio),
    vx::field("segments", &VoiceDatasetReply::segments))
VX_RECORD_EXTERN(VoiceDatasetReply)

}  // namespace vx::records
