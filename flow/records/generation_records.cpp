// Reading the images a worker reports, and the compiled readers and writers
// of the generation records.
#include "vx/records/generation_records.h"

#include <limits>

namespace vx::records {

namespace {

// The value at `key` when it is a non-negative integer that fits T, else 0.
template <class T>
T count_at(const vx::Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_number_unsigned()) return 0;
    const auto v = it->get<uint64_t>();
    return v <= std::numeric_limits<T>::max() ? static_cast<T>(v) : 0;
}

}  // namespace

std::optional<ImageItem> generated_image_from_json(const vx::Json& item) {
    if (!item.is_object()) return std::nullopt;
    auto path = item.find("path");
    if (path == item.end() || !path->is_string()) return std::nullopt;
    return ImageItem{path->get<std::string>(), count_at<uint32_t>(item, "width"), count_at<uint32_t>(item, "height"),
                     count_at<uint64_t>(item, "seed")};
}

std::vector<ImageItem> generated_images_from_json(const vx::Json& outputs) {
    std::vector<ImageItem> out;
    if (!outputs.is_array()) return out;
    for (const auto& item : outputs)
        if (auto image = generated_image_from_json(item)) out.push_back(std::move(*image));
    return out;
}

VX_RECORD_INSTANTIATE(ImageItem)
VX_RECORD_INSTANTIATE(ImageTask)
VX_RECORD_INSTANTIATE(Ltx2Task)
VX_RECORD_INSTANTIATE(SpeechTask)
VX_RECORD_INSTANTIATE(LipSyncTask)
VX_RECORD_INSTANTIATE(LivePortraitTask)
VX_RECORD_INSTANTIATE(TtsResult)
VX_RECORD_INSTANTIATE(TaskTicket)
VX_RECORD_INSTANTIATE(Transcript)

}  // namespace vx::records
