// The folders of the voice library read back: a saved reference voice's
// "meta.json", folder times, and the trained voice list and delete over both
// kinds of trained voice (trained_voice_backend, vx/shell/trained_voice.h).
#pragma once

#include "vx/json.h"
#include "vx/records/reply_records.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vx::app::train {

// The saved reference voice of a folder: its "meta.json" must be a JSON
// object with an "audio" text. The name is always the folder's.
std::optional<records::VoiceLibraryEntry> read_voice_meta(const std::filesystem::path& voice_dir);

// The path's last-write time as local "%Y-%m-%d %H:%M:%S"; empty when unreadable.
std::string modified_local_string(const std::filesystem::path& path);

// A metadata file read as a JSON object; nothing when missing, unreadable,
// not UTF-8, not JSON or not an object.
std::optional<vx::Json> read_json_object(const std::filesystem::path& file);
// A member that is a non-negative JSON integer (not a float), else nothing.
std::optional<uint64_t> unsigned_member(const vx::Json& object, std::string_view key);
// A member that is a JSON text, else nothing.
std::optional<std::string> text_member(const vx::Json& object, std::string_view key);

// The folder names of the voice library's sub-folders in listing order (an
// empty list when the library does not exist), or "读取音色库失败: {}".
std::expected<std::vector<std::filesystem::path>, std::string> voice_library_folders();

// Sorts by a time text, greatest first, stable.
template <class T, class Key>
void sort_newest_first(std::vector<T>& items, Key key) {
    std::ranges::stable_sort(items, [&](const T& a, const T& b) { return key(a) > key(b); });
}

std::expected<std::vector<records::TrainedVoiceInfo>, std::string> trained_voice_list();
// Deletes a trained voice of either kind; "训练音色不存在: {}" for any other name.
std::expected<void, std::string> trained_voice_delete(const std::string& name);

}  // namespace vx::app::train
