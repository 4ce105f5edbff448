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

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(KfPoint)
VX_RECORD_INSTANTIATE(KfPointSpec)
VX_RECORD_INSTANTIATE(Kf)
VX_RECORD_INSTANTIATE(MaskJson)
VX_RECORD_INSTANTIATE(Pip)
VX_RECORD_INSTANTIATE(CropSpec)
VX_RECORD_INSTANTIATE(TransitionSpec)
VX_RECORD_INSTANTIATE(ColorSpec)
VX_RECORD_INSTANTIATE(ChromaSpec)
VX_RECORD_INSTANTIATE(AudioFxSpec)
VX_RECORD_INSTANTIATE(TimelineClip)
VX_RECORD_INSTANTIATE(ExportSettings)

}  // namespace vx::records
