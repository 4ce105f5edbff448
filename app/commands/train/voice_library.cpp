// Saved reference voices of the voice library: save, list, delete and the
// default reference of speech synthesis.
#include "vx/train/voice_library.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/json.h"
#include "vx/kernel/db.h"
#include "vx/kernel/kernel_messages.h"
#include "vx/kernel/records.h"
#include "vx/shell/output_dirs.h"
#include "vx/train/train_lines.h"
#include "vx/train/train_messages.h"
#include "vx/train/trained_voices.h"
#include "vx/utf8.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vx::app::train {

namespace {

// The source's extension after its last "." unless that "." opens the name;
// "wav" when there is none (a trailing "." included).
std::string audio_extension(const fs::path& source) {
    // The extension returned here becomes part of the audio path that voice_library_save writes
    // into meta.json, hence the lossy step on the file name.
    const std::string name = vx::utf8::lossy(source.filename().string());
    const auto dot = name.rfind('.');
    // "take.1.mp3" has its last dot at 6 and gives "mp3"; ".flac" has it at 0, and "take." has it
    // at 4 of 5 characters, so both give "wav". Letter case is kept.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "wav";
    return name.substr(dot + 1);
}

// Copies through a sibling renamed over the target, so a failed copy leaves
// the earlier recording whole.
std::expected<void, std::string> copy_recording(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // Saving a voice again from its own stored recording makes both paths the same file. A target
    // that does not exist yet is simply not equivalent, and the error code this may set is
    // overwritten by the copy.
    if (fs::equivalent(source, target, ec)) return {};
    const fs::path part = vx::unique_sibling(target, target.extension().string());
    fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
    // The rename runs only after a complete copy, so ec holds the error of whichever step failed
    // and one check serves both.
    if (!ec) fs::rename(part, target, ec);
    if (ec) {
        // A separate code, so that removing the partial file cannot replace the reason reported
        // from ec.
        std::error_code ignored;
        fs::remove(part, ignored);
        return std::unexpected(fmt::format(msg::kCopyAudioFailed, ec.message()));
    }
    return {};
}

}  // namespace

// Stores the recording first, then its text and metadata, and answers with what read_voice_meta
// finds in the folder. A name that already has a folder is written over in place, unless that
// folder holds a trained voice.
std::expected<records::VoiceLibraryEntry, std::string> voice_library_save(const VoiceLibrarySaveRequest& request) {
    const std::string safe = sanitize_name(request.name);
    const fs::path source(request.audio_path);
    std::error_code ec;
    // Checked before any folder is made, so a wrong path leaves no empty voice behind.
    if (!fs::exists(source, ec)) return std::unexpected(fmt::format(msg::kReferenceAudioMissing, request.audio_path));
    const fs::path dir = voice_library_dir() / safe;
    // A subfolder "onnx_25" is what marks the folder as a trained voice here; the check must stay
    // ahead of every write to the folder.
    if (fs::is_directory(dir / "onnx_25", ec)) return std::unexpected(fmt::format(msg::kTrainedVoiceNoOverwrite, safe));
    vx::paths::create_dirs(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreateVoiceDirFailed, ec.message()));
    const fs::path audio = dir / ("audio." + audio_extension(source));
    // A failed copy returns before text.txt and meta.json are touched, so they still describe the
    // earlier recording.
    if (auto copied = copy_recording(source, audio); !copied) return std::unexpected(copied.error());

    (void)vx::write_file_atomic(dir / "text.txt", request.text);
    vx::Json meta = vx::Json::object();
    meta["name"] = safe;
    // The path of the copy inside the voice folder, not of the caller's file, which may be moved
    // or deleted afterwards.
    meta["audio"] = path_text(audio);
    meta["text"] = request.text;
    meta["created_at"] = now_local_string();
    (void)vx::write_file_atomic(dir / "meta.json", vx::json::write_pretty(meta));

    auto entry = read_voice_meta(dir);
    if (!entry) return std::unexpected(std::string(msg::kVoiceSaveFailed));
    return *entry;
}

// Only a failure to list the folders is an error; a folder without a readable entry is left out of
// the result.
std::expected<std::vector<records::VoiceLibraryEntry>, std::string> voice_library_list() {
    auto folders = voice_library_folders();
    if (!folders) return std::unexpected(folders.error());
    std::vector<records::VoiceLibraryEntry> out;
    for (const auto& dir : *folders)
        if (auto entry = read_voice_meta(dir)) out.push_back(std::move(*entry));
    // The explicit reference return type matters: without it the lambda would copy the string at
    // each call.
    sort_newest_first(out, [](const records::VoiceLibraryEntry& v) -> const std::string& { return v.createdAt; });
    return out;
}

// Removes the whole folder, and has no "onnx_25" check, so a trained voice can be deleted too.
std::expected<void, std::string> voice_library_delete(const std::string& name) {
    const fs::path dir = voice_library_dir() / sanitize_name(name);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present. remove_all then removes the link and not what it points to.
    if (!fs::exists(fs::symlink_status(dir, ec))) return std::unexpected(fmt::format(msg::kVoiceMissing, name));
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kDeleteFailed, ec.message()));
    return {};
}

std::expected<records::VoiceLibraryEntry, std::string> voice_library_set_default(const kernel::Kernel& kernel,
                                                                                 const std::string& name) {
    auto entry = read_voice_meta(voice_library_dir() / sanitize_name(name));
    if (!entry) return std::unexpected(fmt::format(msg::kVoiceMissing, name));
    auto db = kernel.db();
    if (!db) return std::unexpected(std::string(kernel::msg::kDatabaseNotAvailable));
    // One transaction for both settings, so that a new audio path is not stored beside the
    // previous voice's text. The first failing statement ends the loop with its error.
    auto written = kernel::db_transaction(*db, [&](const kernel::Transaction& tx) -> std::expected<void, std::string> {
        for (const auto& [key, value] : {std::pair{"cosyvoice3.referenceAudio", &entry->audioPath},
                                         std::pair{"cosyvoice3.referenceText", &entry->text}})
            if (auto r = tx.execute(kernel::sql::kSettingUpsert, {std::string(key), *value}); !r)
                return std::unexpected(r.error());
        return {};
    });
    if (!written) return std::unexpected(fmt::format(msg::kSaveSettingFailed, written.error()));
    return *entry;
}

}  // namespace vx::app::train
