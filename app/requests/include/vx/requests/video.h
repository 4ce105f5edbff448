// The LTX-2 video request. Absent numbers stay absent here: the command fills
// in the worker job's own defaults when it builds the job.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vx::app {

// `generate_ltx2`: camelCase keys; only `prompt` is needed, so 1 to 15
// elements in the array form.
struct Ltx2Request {
    std::string prompt;
    std::optional<std::string> negativePrompt;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<uint32_t> frames;
    std::optional<uint32_t> steps;
    std::optional<double> guidance;
    std::optional<std::string> sourceImage;
    std::optional<double> strength;
    std::vector<std::string> loras;
    std::optional<uint32_t> segments;
    std::optional<uint32_t> motionTail;
    std::optional<std::string> outPath;
    std::optional<std::string> rawPrompt;
    std::optional<bool> autoOptimize;
    bool operator==(const Ltx2Request&) const = default;
};
VX_RECORD(Ltx2Request,
    vx::field("prompt", &Ltx2Request::prompt),
    vx::field("negativePrompt", &Ltx2Request::negativePrompt).defaulted(),
    vx::field("width", &Ltx2Request::width).defaulted(),
    vx::field("height", &Ltx2Request::height).defaulted(),
    vx::field("frames", &Ltx2Request::frames).defaulted(),
    vx::field("steps", &Ltx2Request::steps).defaulted(),
    vx::field("guidance", &Ltx2Request::guidance).defaulted(),
    vx::field("sourceImage", &Ltx2Request::sourceImage).defaulted(),
    vx::field("strength", &Ltx2Request::strength).defaulted(),
    vx::field("loras", &Ltx2Request::loras).defaulted(),
    vx::field("segments", &Ltx2Request::segments).defaulted(),
    vx::field("motionTail", &Ltx2Request::motionTail).defaulted(),
    vx::field("outPath", &Ltx2Request::outPath).defaulted(),
    vx::field("rawPrompt", &Ltx2Request::rawPrompt).defaulted(),
    vx::field("autoOptimize", &Ltx2Request::autoOptimize).defaulted())
VX_RECORD_EXTERN(Ltx2Request)

std::expected<Ltx2Request, std::string> ltx2_request_from_value(const Json& value);

}  // namespace vx::app
