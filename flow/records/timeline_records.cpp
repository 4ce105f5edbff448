// The clip list arguments of the agent timeline export. The timeline, effect
// and render records themselves are field tables in their headers.
#include "vx/records/timeline_records.h"

namespace vx::records {

std::expected<std::vector<TimelineClip>, std::string> read_clip_list_argument(
    const vx::Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return std::vector<TimelineClip>{};
    auto it = arguments.find(key);
    if (it == arguments.end()) return std::vector<TimelineClip>{};
    auto clips = vx::from_json_value<std::vector<TimelineClip>>(*it);
    if (!clips) return std::unexpected(std::string(key) + std::string(msg::kArgumentUnreadable) + clips.error());
    return clips;
}

}  // namespace vx::records
