// The records of the generation and worker commands: the task records their
// task tables keep and their status commands answer (images, LTX-2 videos,
// speech, lip sync, portrait animation), the speech and ticket answers, and
// the transcript. Every key is always written; an absent value and a
// non-finite number are null.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/transcript_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx::records {

// One image a worker reported.
struct ImageItem {
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t seed = 0;
    bool operator==(const ImageItem&) const = default;
};
VX_RECORD(ImageItem,
    vx::field("path", &ImageItem::path),
    vx::field("width", &ImageItem::width),
    vx::field("height", &ImageItem::height),
    vx::field("seed", &ImageItem::seed))
VX_RECORD_EXTERN(ImageItem)

// One image generation task.
struct ImageTask {
    std::string taskId;
    std::string status;  // "running", "completed", "failed"
    std::string phase;   // "启动中", "生成完成", "完成"
    std::vector<ImageItem> images;
    std::optional<std::string> error;
    bool operator==(const ImageTask&) const = default;
};
VX_RECORD(ImageTask,
    vx::field("taskId", &ImageTask::taskId),
    vx::field("status", &ImageTask::status),
    vx::field("phase", &ImageTask::phase),
    vx::field("images", &ImageTask::images),
    vx::field("error", &ImageTask::error))
VX_RECORD_EXTERN(ImageTask)

// One LTX-2 video task; the video path is known from creation.
struct Ltx2Task {
    std::string taskId;
    std::string status;
    std::string phase;
    std::string videoPath;
    std::optional<std::string> error;
    bool operator==(const Ltx2Task&) const = default;
};
VX_RECORD(Ltx2Task,
    vx::field("taskId", &Ltx2Task::taskId),
    vx::field("status", &Ltx2Task::status),
    vx::field("phase", &Ltx2Task::phase),
    vx::field("videoPath", &Ltx2Task::videoPath),
    vx::field("error", &Ltx2Task::error))
VX_RECORD_EXTERN(Ltx2Task)

// One speech synthesis task (CosyVoice3, IndexTTS); the audio path is set at
// creation and never changed.
struct SpeechTask {
    std::string taskId;
    std::string status;
    std::string phase;
    std::string audioPath;
    std::optional<std::string> error;
    bool operator==(const SpeechTask&) const = default;
};
VX_RECORD(SpeechTask,
    vx::field("taskId", &SpeechTask::taskId),
    vx::field("status", &SpeechTask::status),
    vx::field("phase", &SpeechTask::phase),
    vx::field("audioPath", &SpeechTask::audioPath),
    vx::field("error", &SpeechTask::error))
VX_RECORD_EXTERN(SpeechTask)

// One lip-sync task (LatentSync, MuseTalk); the output path is resolved at
// creation. progress is the fraction done (0 at creation, 1 at completion).
struct LipSyncTask {
    std::string taskId;
    std::string status;
    double progress = 0;
    std::string phase;
    std::string videoPath;
    std::string audioPath;
    std::string outPath;
    std::optional<std::string> error;
    bool operator==(const LipSyncTask&) const = default;
};
VX_RECORD(LipSyncTask,
    vx::field("taskId", &LipSyncTask::taskId),
    vx::field("status", &LipSyncTask::status),
    vx::field("progress", &LipSyncTask::progress),
    vx::field("phase", &LipSyncTask::phase),
    vx::field("videoPath", &LipSyncTask::videoPath),
    vx::field("audioPath", &LipSyncTask::audioPath),
    vx::field("outPath", &LipSyncTask::outPath),
    vx::field("error", &LipSyncTask::error))
VX_RECORD_EXTERN(LipSyncTask)

// One portrait animation task (LivePortrait), shaped like LipSyncTask with
// the portrait and the driving video as its inputs.
struct LivePortraitTask {
    std::string taskId;
    std::string status;
    double progress = 0;
    std::string phase;
    std::string sourcePath;
    std::string drivingPath;
    std::string outPath;
    std::optional<std::string> error;
    bool operator==(const LivePortraitTask&) const = default;
};
VX_RECORD(LivePortraitTask,
    vx::field("taskId", &LivePortraitTask::taskId),
    vx::field("status", &LivePortraitTask::status),
    vx::field("progress", &LivePortraitTask::progress),
    vx::field("phase", &LivePortraitTask::phase),
    vx::field("sourcePath", &LivePortraitTask::sourcePath),
    vx::field("drivingPath", &LivePortraitTask::drivingPath),
    vx::field("outPath", &LivePortraitTask::outPath),
    vx::field("error", &LivePortraitTask::error))
VX_RECORD_EXTERN(LivePortraitTask)

// The answer of a finished synthesis.
struct TtsResult {
    std::string task_id;
    std::string audio_path;
    uint64_t duration_ms = 0;
    std::optional<std::string> error;
    bool operator==(const TtsResult&) const = default;
};
VX_RECORD(TtsResult,
    vx::field("task_id", &TtsResult::task_id),
    vx::field("audio_path", &TtsResult::audio_path),
    vx::field("duration_ms", &TtsResult::duration_ms),
    vx::field("error", &TtsResult::error))
VX_RECORD_EXTERN(TtsResult)

// A task id and the task's state when the command answered.
struct TaskTicket {
    std::string task_id;
    std::string status;
    bool operator==(const TaskTicket&) const = default;
};
VX_RECORD(TaskTicket,
    vx::field("task_id", &TaskTicket::task_id),
    vx::field("status", &TaskTicket::status))
VX_RECORD_EXTERN(TaskTicket)

// A transcription: the whole text and its timed segments in order.
struct Transcript {
    std::string text;
    std::string language;
    std::vector<TranscriptSegment> segments;
    std::optional<std::string> error;
    bool operator==(const Transcript&) const = default;
};
VX_RECORD(Transcript,
    vx::field("text", &Transcript::text),
    vx::field("language", &Transcript::language),
    vx::field("segments", &Transcript::segments),
    vx::field("error", &Transcript::error))
VX_RECORD_EXTERN(Transcript)

// One item of a worker's "outputs": an object with a string "path"; width,
// height and seed are the item's values when they are non-negative integers
// that fit, else 0. None for anything else.
std::optional<ImageItem> generated_image_from_json(const vx::Json& item);
// The items of an "outputs" array that pass, in order; none from a non-array.
std::vector<ImageItem> generated_images_from_json(const vx::Json& outputs);

}  // namespace vx::records
