// Reading the voice library's folders: saved voices, trained voices of both
// kinds, and the trained voice list and delete.
#include "vx/train/trained_voices.h"

#include "vx/clock.h"
#include "vx/file.h"
#include "vx/paths.h"
#include "vx/read_limits.h"
#include "vx/shell/output_dirs.h"
#include "vx/shell/trained_voice.h"
#include "vx/train/train_messages.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace fs = std::filesystem;

namespace vx::app::train {

// Reads what the voice library holds on disk and lists or deletes the trained voices in it. The
// JSON helpers are forgiving: a file that is missing, too large, not valid UTF-8 or not an object
// gives no value, and so does a member of the wrong type. trained_voice_list walks the library
// folders, keeps those with a trained backend and fills gaps in their metadata with fallbacks,
// while trained_voice_delete applies the same backend test before removing a folder. No state is
// kept between calls, so each one sees the folders as they are at that moment.
std::optional<vx::Json> read_json_object(const fs::path& file) {
    auto text = vx::read_file(file, vx::read_limits::kJsonDocument);
    if (!text || !vx::utf8::valid(*text)) return std::nullopt;
    auto json = vx::json::parse(*text);
    if (!json || !json->is_object()) return std::nullopt;
    return std::move(*json);
}

// Gives a value only for whole numbers from 0 up: 3 is accepted, while -1, 2.5 and "3" give
// nullopt.
std::optional<uint64_t> unsigned_member(const vx::Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // Signed and unsigned integers are stored as different kinds, so the unsigned one is read
    // directly to keep values above the int64 range.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const int64_t v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
}

std::optional<std::string> text_member(const vx::Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<records::VoiceLibraryEntry> read_voice_meta(const fs::path& voice_dir) {
    // The entry is named after its folder, so a path ending in a separator has no name to offer.
    if (!voice_dir.has_filename()) return std::nullopt;
    auto meta = read_json_object(voice_dir / "meta.json");
    if (!meta) return std::nullopt;
    auto audio = text_member(*meta, "audio");
    if (!audio) return std::nullopt;
    // The name comes from the folder and not from the "name" member, so it stays usable for lookup
    // even if the two differ. Only audio is required; text and created_at become empty when
    // absent.
    return records::VoiceLibraryEntry{vx::utf8::lossy(voice_dir.filename().string()), *audio,
                                      text_member(*meta, "text").value_or(""),
                                      text_member(*meta, "created_at").value_or("")};
}

std::string modified_local_string(const fs::path& path) {
    std::error_code ec;
    auto when = fs::last_write_time(path, ec);
    if (ec) return {};
    // File times use a clock with its own epoch, so they are converted to system time first and
    // then cast to the duration that to_time_t accepts.
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(when)));
    return vx::local_time_text(t);
}

std::expected<std::vector<fs::path>, std::string> voice_library_folders() {
    const fs::path library = voice_library_dir();
    std::error_code ec;
    std::vector<fs::path> out;
    // A library that does not exist yet simply has no voices; this is not an error.
    if (!fs::exists(library, ec)) return out;
    fs::directory_iterator it(library, ec);
    if (ec) return std::unexpected(fmt::format(msg::kListLibraryFailed, ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format(msg::kListLibraryFailed, ec.message()));
        // A separate error code keeps one unreadable entry from being taken for a failure of the
        // whole listing; that entry is just skipped.
        std::error_code dir_ec;
        if (it->is_directory(dir_ec)) out.push_back(it->path());
    }
    return out;
}

std::expected<std::vector<records::TrainedVoiceInfo>, std::string> trained_voice_list() {
    auto folders = voice_library_folders();
    if (!folders) return std::unexpected(folders.error());
    std::vector<records::TrainedVoiceInfo> out;
    for (const auto& dir : *folders) {
        auto backend = trained_voice_backend(dir);
        // Leaves out folders without a trained backend, such as plain reference voices.
        if (!backend) continue;
        const vx::Json meta =
            read_json_object(dir / (*backend == "cosyvoice3" ? "flow_decoder.json" : "meta.json")).value_or(vx::Json::object());
        records::TrainedVoiceInfo info;
        info.name = vx::utf8::lossy(dir.filename().string());
        info.backend = *backend;
        if (auto created = text_member(meta, "created_at")) {
            info.createdAt = *created;
        } else {
            info.createdAt = modified_local_string(dir);
            // Last resort when the folder's modification time cannot be read either.
            if (info.createdAt.empty()) info.createdAt = now_local_string();
        }
        if (auto v = unsigned_member(meta, "steps")) info.steps = static_cast<uint32_t>(*v);
        info.samples = unsigned_member(meta, "samples");
        info.tensors = unsigned_member(meta, "tensors");
        if (auto v = unsigned_member(meta, "cond")) info.cond = static_cast<uint8_t>(*v);
        out.push_back(std::move(info));
    }
    sort_newest_first(out, [](const records::TrainedVoiceInfo& v) -> const std::string& { return v.createdAt; });
    return out;
}

std::expected<void, std::string> trained_voice_delete(const std::string& name) {
    const fs::path dir = voice_library_dir() / sanitize_name(name);
    // The error quotes the name as given and also covers a folder that exists but is not a trained
    // voice.
    if (!trained_voice_backend(dir)) return std::unexpected(fmt::format(msg::kTrainedVoiceMissing, name));
    std::error_code ec;
    // Removes the whole folder, not just the trained files in it.
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kDeleteFailed, ec.message()));
    return {};
}

}  // namespace vx::app::train
