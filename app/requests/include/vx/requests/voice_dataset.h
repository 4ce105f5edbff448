// Voice dataset requests: building a dataset from recordings, saving edited
// transcripts and cutting utterances again with edited bounds. Only the JSON
// form lives here; file-name and folder checks belong to the commands.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <expected>
#include <string>
#include <vector>

namespace vx::app {

// `voice_train_prepare`: 2 to 4 elements in the array form.
struct VoiceDatasetRequest {
    std::vector<std::string> audio_paths;
    std::string out_dir;
    std::string name;
    double min_seg_sec = 1.0;
    bool operator==(const VoiceDatasetRequest&) const = default;
};
VX_RECORD(VoiceDatasetRequest,
    vx::field("audio_paths", &VoiceDatasetRequest::audio_paths),
    vx::field("out_dir", &VoiceDatasetRequest::out_dir),
    vx::field("name", &VoiceDatasetRequest::name).defaulted(),
    vx::field("min_seg_sec", &VoiceDatasetRequest::min_seg_sec).defaulted())
VX_RECORD_EXTERN(VoiceDatasetRequest)

// One transcript of `voice_dataset_save_texts`.
struct VoiceDatasetSaveSegment {
    std::string file_name;
    std::string text;
    bool operator==(const VoiceDatasetSaveSegment&) const = default;
};
VX_RECORD(VoiceDatasetSaveSegment,
    vx::field("file_name", &VoiceDatasetSaveSegment::file_name),
    vx::field("text", &VoiceDatasetSaveSegment::text))
VX_RECORD_EXTERN(VoiceDatasetSaveSegment)

// `voice_dataset_save_texts`.
struct VoiceDatasetSaveRequest {
    std::string out_dir;
    std::vector<VoiceDatasetSaveSegment> segments;
    bool operator==(const VoiceDatasetSaveRequest&) const = default;
};
VX_RECORD(VoiceDatasetSaveRequest,
    vx::field("out_dir", &VoiceDatasetSaveRequest::out_dir),
    vx::field("segments", &VoiceDatasetSaveRequest::segments))
VX_RECORD_EXTERN(VoiceDatasetSaveRequest)

// One utterance of `voice_dataset_apply_edits`, bounds in seconds.
struct VoiceDatasetApplySegment {
    std::string file_name;
    std::string audio_path;
    double start = 0;
    double end = 0;
    std::string text;
    bool operator==(const VoiceDatasetApplySegment&) const = default;
};
VX_RECORD(VoiceDatasetApplySegment,
    vx::field("file_name", &VoiceDatasetApplySegment::file_name),
    vx::field("audio_path", &VoiceDatasetApplySegment::audio_path),
    vx::field("start", &VoiceDatasetApplySegment::start),
    vx::field("end", &VoiceDatasetApplySegment::end),
    vx::field("text", &VoiceDatasetApplySegment::text))
VX_RECORD_EXTERN(VoiceDatasetApplySegment)

// `voice_dataset_apply_edits`.
struct VoiceDatasetApplyRequest {
    std::string out_dir;
    std::vector<VoiceDatasetApplySegment> segments;
    bool operator==(const VoiceDatasetApplyRequest&) const = default;
};
VX_RECORD(VoiceDatasetApplyRequest,
    vx::field("out_dir", &VoiceDatasetApplyRequest::out_dir),
    vx::field("segments", &VoiceDatasetApplyRequest::segments))
VX_RECORD_EXTERN(VoiceDatasetApplyRequest)

std::expected<VoiceDatasetRequest, std::string> voice_dataset_request_from_value(const Json& value);
std::expected<VoiceDatasetSaveRequest, std::string> voice_dataset_save_request_from_value(const Json& value);
std::expected<VoiceDatasetApplyRequest, std::string> voice_dataset_apply_request_from_value(const Json& value);

// The "segments" lists: arrays read element by element; the first failure ends them.
std::expected<std::vector<VoiceDatasetSaveSegment>, std::string> voice_dataset_save_segments_from_value(const Json& value);
std::expected<std::vector<VoiceDatasetApplySegment>, std::string> voice_dataset_apply_segments_from_value(const Json& value);

}  // namespace vx::app
