// Image requests: the readers of text-to-image, image-to-image and portrait
// (their records are shared with the image engine) and the in-process plugin's
// legacy text-to-image. Only the JSON form and its defaults live here; checks
// of content (blank prompts, missing files) belong to the commands.
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/engine_requests.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vx::app {

using records::I2IRequest;
using records::PortraitRequest;
using records::T2IRequest;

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
