// The media kind of a file name, by its extension.
#include "vx/records/media_kind.h"
#include "vx/ascii.h"

#include <array>
#include <string>
#include <utility>

namespace vx::records {

namespace {
// Sorts file names into video, audio, image or plain "file" by looking up the lowercased text
// after the last dot in a fixed table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kKinds{{
    {"mp4", "video"}, {"mov", "video"}, {"mkv", "video"}, {"avi", "video"}, {"webm", "video"},
    {"wav", "audio"}, {"mp3", "audio"}, {"m4a", "audio"}, {"aac", "audio"}, {"ogg", "audio"},
    {"flac", "audio"},
    {"png", "image"}, {"jpg", "image"}, {"jpeg", "image"}, {"gif", "image"}, {"bmp", "image"},
    {"webp", "image"},
}};
}  // namespace

std::string_view media_kind_of_name(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "file";
    // "Clip.MP4" looks up "mp4" and "a.tar.gz" only "gz". The comparison below is exact, so table
    // entries must be lowercase.
    const std::string ext = vx::ascii_lower(name.substr(dot + 1));
    for (const auto& [e, kind] : kKinds)
        if (e == ext) return kind;
    return "file";
}

}  // namespace vx::records
