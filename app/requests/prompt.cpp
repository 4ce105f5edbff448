// Readers and writers of the prompt requests and the prompt slots. The slots
// are written with all twelve keys, to a value and to compact text alike.
#include "vx/requests/prompt.h"

namespace vx::app {

std::expected<OptimizeRequest, std::string> optimize_request_from_value(const Json& value) {
    return vx::from_json_value<OptimizeRequest>(value);
}
std::expected<PromptSlots, std::string> deserialize_prompt_slots(const Json& value) {
    return vx::from_json_value<PromptSlots>(value);
}
std::expected<RenderRequest, std::string> render_request_from_value(const Json& value) {
    return vx::from_json_value<RenderRequest>(value);
}
std::expected<PromptSlots, std::string> prompt_slots_from_reply(const Json& reply) {
    if (reply.is_object())
        if (auto it = reply.find("slots"); it != reply.end()) return deserialize_prompt_slots(*it);
    return deserialize_prompt_slots(Json(nullptr));
}

Json prompt_slots_to_json(const PromptSlots& slots) { return vx::to_json_value(slots); }
std::string prompt_slots_to_json_text(const PromptSlots& slots) { return vx::to_json_text(slots); }

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(OptimizeRequest)
VX_RECORD_INSTANTIATE(PromptSlots)
VX_RECORD_INSTANTIATE(RenderRequest)

}  // namespace vx::app
