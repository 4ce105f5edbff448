// The requests the in-process engines take (text-to-image, image-to-image,
// portrait, speech): shared by the commands that decode them and the plugins
// that run them, which may not reach the command layer. Only the JSON form and
// its defaults live here; checks of content belong to the commands.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx::records {

// `generate_image`: fields 8 to 12 may be left off the array form.
struct T2IRequest {
    std::string prompt;
    std::optional<std::string> negative_prompt;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t steps = 0;
    float cfg_scale = 0;
    std::optional<uint64_t> seed;
    uint32_t count = 0;
    std::optional<std::string> ref_image;
    std::optional<float> redux_weight;
    std::optional<std::string> pulid_ref_face;
    std::vector<std::string> pulid_ref_faces;
    std::optional<float> pulid_id_weight;
    bool operator==(const T2IRequest&) const = default;
};
VX_RECORD(T2IRequest,
    vx::field("prompt", &T2IRequest::prompt),
    vx::field("negative_prompt", &T2IRequest::negative_prompt),
    vx::field("width", &T2IRequest::width),
    vx::field("height", &T2IRequest::height),
    vx::field("steps", &T2IRequest::steps),
    vx::field("cfg_scale", &T2IRequest::cfg_scale),
    vx::field("seed", &T2IRequest::seed),
    vx::field("count", &T2IRequest::count),
    vx::field("ref_image", &T2IRequest::ref_image).defaulted(),
    vx::field("redux_weight", &T2IRequest::redux_weight).defaulted(),
    vx::field("pulid_ref_face", &T2IRequest::pulid_ref_face).defaulted(),
    vx::field("pulid_ref_faces", &T2IRequest::pulid_ref_faces).defaulted(),
    vx::field("pulid_id_weight", &T2IRequest::pulid_id_weight).defaulted())
VX_RECORD_EXTERN(T2IRequest)

// `image_to_image`.
struct I2IRequest {
    std::string prompt;
    std::string input_image;
    float strength = 0;
    uint32_t steps = 0;
    std::vector<std::string> pulid_ref_faces;
    std::optional<float> pulid_id_weight;
    bool operator==(const I2IRequest&) const = default;
};
VX_RECORD(I2IRequest,
    vx::field("prompt", &I2IRequest::prompt),
    vx::field("input_image", &I2IRequest::input_image),
    vx::field("strength", &I2IRequest::strength),
    vx::field("steps", &I2IRequest::steps),
    vx::field("pulid_ref_faces", &I2IRequest::pulid_ref_faces).defaulted(),
    vx::field("pulid_id_weight", &I2IRequest::pulid_id_weight).defaulted())
VX_RECORD_EXTERN(I2IRequest)

// `generate_portrait`.
struct PortraitRequest {
    std::string prompt;
    std::string reference_image;
    float strength = 0;
    bool operator==(const PortraitRequest&) const = default;
};
VX_RECORD(PortraitRequest,
    vx::field("prompt", &PortraitRequest::prompt),
    vx::field("reference_image", &PortraitRequest::reference_image),
    vx::field("strength", &PortraitRequest::strength))
VX_RECORD_EXTERN(PortraitRequest)

// `synthesize_tts` and `synthesize_tts_stream`: exactly 5 elements in the
// array form (the references may be null there, not left off).
struct TTSRequest {
    std::string text;
    std::string voice;
    float speed = 0;
    std::optional<std::string> reference_audio;
    std::optional<std::string> reference_text;
    bool operator==(const TTSRequest&) const = default;
};
VX_RECORD(TTSRequest,
    vx::field("text", &TTSRequest::text),
    vx::field("voice", &TTSRequest::voice),
    vx::field("speed", &TTSRequest::speed),
    vx::field("reference_audio", &TTSRequest::reference_audio),
    vx::field("reference_text", &TTSRequest::reference_text))
VX_RECORD_EXTERN(TTSRequest)

}  // namespace vx::records
