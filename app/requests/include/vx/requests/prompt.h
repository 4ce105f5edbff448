// Prompt requests: the optimiser's request, the slots of a structured video
// prompt and the request to render a prompt from its slots. The slots are
// read from commands, agent tool calls and the prompt worker's replies alike.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vx::app {

// `optimize_ltx2_prompt`: 1 to 3 elements in the array form.
struct OptimizeRequest {
    std::string text;
    std::optional<std::string> negative;
    std::optional<uint64_t> seed;
    bool operator==(const OptimizeRequest&) const = default;
};
VX_RECORD(OptimizeRequest,
    vx::field("text", &OptimizeRequest::text),
    vx::field("negative", &OptimizeRequest::negative).defaulted(),
    vx::field("seed", &OptimizeRequest::seed).defaulted())
VX_RECORD_EXTERN(OptimizeRequest)

// One text per aspect of a prompt; a missing slot is empty, null is refused.
// Always written with all twelve keys, in this order.
struct PromptSlots {
    std::string style;
    std::string shot;
    std::string subject;
    std::string action;
    std::string camera;
    std::string lighting;
    std::string environment;
    std::string quality;
    std::string audio;
    std::string music;
    std::string dialogue;
    std::string negative;
    bool operator==(const PromptSlots&) const = default;
};
VX_RECORD(PromptSlots,
    vx::field("style", &PromptSlots::style).defaulted(),
    vx::field("shot", &PromptSlots::shot).defaulted(),
    vx::field("subject", &PromptSlots::subject).defaulted(),
    vx::field("action", &PromptSlots::action).defaulted(),
    vx::field("camera", &PromptSlots::camera).defaulted(),
    vx::field("lighting", &PromptSlots::lighting).defaulted(),
    vx::field("environment", &PromptSlots::environment).defaulted(),
    vx::field("quality", &PromptSlots::quality).defaulted(),
    vx::field("audio", &PromptSlots::audio).defaulted(),
    vx::field("music", &PromptSlots::music).defaulted(),
    vx::field("dialogue", &PromptSlots::dialogue).defaulted(),
    vx::field("negative", &PromptSlots::negative).defaulted())
VX_RECORD_EXTERN(PromptSlots)

// `render_optimized_prompt` and the agent tool `vexlume_render_prompt`.
// `target` takes any text; the command sends "video" when it is none.
struct RenderRequest {
    PromptSlots slots;
    std::optional<std::string> target;
    bool operator==(const RenderRequest&) const = default;
};
VX_RECORD(RenderRequest,
    vx::field("slots", &RenderRequest::slots),
    vx::field("target", &RenderRequest::target).defaulted())
VX_RECORD_EXTERN(RenderRequest)

std::expected<OptimizeRequest, std::string> optimize_request_from_value(const Json& value);
std::expected<PromptSlots, std::string> deserialize_prompt_slots(const Json& value);
std::expected<RenderRequest, std::string> render_request_from_value(const Json& value);
// The "slots" of a prompt worker's reply; a reply that is not an object or has
// no "slots" reads as null, which is no PromptSlots.
std::expected<PromptSlots, std::string> prompt_slots_from_reply(const Json& reply);

// The twelve slots as a JSON object and as compact JSON text (same keys, same order).
Json prompt_slots_to_json(const PromptSlots& slots);
std::string prompt_slots_to_json_text(const PromptSlots& slots);

}  // namespace vx::app
