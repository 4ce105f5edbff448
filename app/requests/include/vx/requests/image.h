// Image requests: text-to-image, image-to-image, portrait and the in-process
// plugin's legacy text-to-image. Only the JSON form and its defaults live
// here; checks of content (blank prompts, missing files) belong to the commands.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vx::app {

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

// `t2i`: width and height may be null, but the array form needs all three.
struct LegacyT2IRequest {
    std::string prompt;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    bool operator==(const LegacyT2IRequest&) const = default;
};
VX_RECORD(LegacyT2IRequest,
    vx::field("prompt", &LegacyT2IRequest::prompt),
    vx::field("width", &LegacyT2IRequest::width),
    vx::field("height", &LegacyT2IRequest::height))
VX_RECORD_EXTERN(LegacyT2IRequest)

std::expected<T2IRequest, std::string> t2i_request_from_value(const Json& value);
std::expected<I2IRequest, std::string> i2i_request_from_value(const Json& value);
std::expected<PortraitRequest, std::string> portrait_request_from_value(const Json& value);
std::expected<LegacyT2IRequest, std::string> legacy_t2i_request_from_value(const Json& value);

}  // namespace vx::app
