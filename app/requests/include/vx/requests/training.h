// Training requests: IndexTTS fine-tuning, voice training, LoRA training,
// frame extraction for an image dataset and saving a library voice. Only the
// JSON form and its defaults live here; clamps and checks belong to the commands.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vx::app {

// `indextts_train_start`: 2 to 9 elements in the array form; no field takes null.
struct IndexttsTrainRequest {
    std::string name;
    std::string data_dir;
    uint32_t epochs = 15;
    double lr = 0.00005;
    uint32_t lora_r = 16;
    double lora_alpha = 32.0;
    double text_weight = 0.1;
    double val_ratio = 0.1;
    uint64_t seed = 42;
    bool operator==(const IndexttsTrainRequest&) const = default;
};
VX_RECORD(IndexttsTrainRequest,
    vx::field("name", &IndexttsTrainRequest::name),
    vx::field("data_dir", &IndexttsTrainRequest::data_dir),
    vx::field("epochs", &IndexttsTrainRequest::epochs).defaulted(),
    vx::field("lr", &IndexttsTrainRequest::lr).defaulted(),
    vx::field("lora_r", &IndexttsTrainRequest::lora_r).defaulted(),
    vx::field("lora_alpha", &IndexttsTrainRequest::lora_alpha).defaulted(),
    vx::field("text_weight", &IndexttsTrainRequest::text_weight).defaulted(),
    vx::field("val_ratio", &IndexttsTrainRequest::val_ratio).defaulted(),
    vx::field("seed", &IndexttsTrainRequest::seed).defaulted())
VX_RECORD_EXTERN(IndexttsTrainRequest)

// `train_voice_start`: 5 or 6 elements in the array form.
struct VoiceTrainRequest {
    std::string name;
    std::string data_dir;
    uint32_t steps = 0;
    double lr = 0;
    uint64_t seed = 0;
    uint8_t cond = 1;
    bool operator==(const VoiceTrainRequest&) const = default;
};
VX_RECORD(VoiceTrainRequest,
    vx::field("name", &VoiceTrainRequest::name),
    vx::field("data_dir", &VoiceTrainRequest::data_dir),
    vx::field("steps", &VoiceTrainRequest::steps),
    vx::field("lr", &VoiceTrainRequest::lr),
    vx::field("seed", &VoiceTrainRequest::seed),
    vx::field("cond", &VoiceTrainRequest::cond).defaulted())
VX_RECORD_EXTERN(VoiceTrainRequest)

// `train_lora_start`: exactly 6 elements in the array form.
struct LoraTrainRequest {
    std::string data_dir;
    std::string out_path;
    uint32_t steps = 0;
    double lr = 0;
    uint32_t size = 0;
    uint64_t seed = 0;
    bool operator==(const LoraTrainRequest&) const = default;
};
VX_RECORD(LoraTrainRequest,
    vx::field("data_dir", &LoraTrainRequest::data_dir),
    vx::field("out_path", &LoraTrainRequest::out_path).defaulted(),
    vx::field("steps", &LoraTrainRequest::steps),
    vx::field("lr", &LoraTrainRequest::lr),
    vx::field("size", &LoraTrainRequest::size),
    vx::field("seed", &LoraTrainRequest::seed))
VX_RECORD_EXTERN(LoraTrainRequest)

// `train_extract_frames`: exactly 5 elements in the array form (`fps` and
// `size` may be null there, not left off).
struct ExtractFramesRequest {
    std::string video_path;
    std::string out_dir;
    std::optional<float> fps;
    std::string caption;
    std::optional<uint32_t> size;
    bool operator==(const ExtractFramesRequest&) const = default;
};
VX_RECORD(ExtractFramesRequest,
    vx::field("video_path", &ExtractFramesRequest::video_path),
    vx::field("out_dir", &ExtractFramesRequest::out_dir).defaulted(),
    vx::field("fps", &ExtractFramesRequest::fps),
    vx::field("caption", &ExtractFramesRequest::caption).defaulted(),
    vx::field("size", &ExtractFramesRequest::size))
VX_RECORD_EXTERN(ExtractFramesRequest)

// `voice_library_save`: 2 or 3 elements in the array form.
struct VoiceLibrarySaveRequest {
    std::string name;
    std::string audio_path;
    std::string text;
    bool operator==(const VoiceLibrarySaveRequest&) const = default;
};
VX_RECORD(VoiceLibrarySaveRequest,
    vx::field("name", &VoiceLibrarySaveRequest::name),
    vx::field("audio_path", &VoiceLibrarySaveRequest::audio_path),
    vx::field("text", &VoiceLibrarySaveRequest::text).defaulted())
VX_RECORD_EXTERN(VoiceLibrarySaveRequest)

std::expected<IndexttsTrainRequest, std::string> indextts_train_request_from_value(const Json& value);
std::expected<VoiceTrainRequest, std::string> voice_train_request_from_value(const Json& value);
std::expected<LoraTrainRequest, std::string> lora_train_request_from_value(const Json& value);
std::expected<ExtractFramesRequest, std::string> extract_frames_request_from_value(const Json& value);
std::expected<VoiceLibrarySaveRequest, std::string> voice_library_save_request_from_value(const Json& value);

}  // namespace vx::app
