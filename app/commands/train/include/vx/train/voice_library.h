// The voice library's saved reference voices: a recording, its transcript
// and a "meta.json" per folder; saving, listing, deleting, and choosing the
// default reference of speech synthesis (two settings written together).
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/records/reply_records.h"
#include "vx/requests/training.h"

#include <expected>
#include <string>
#include <vector>

namespace vx::app::train {

// Copies the recording to "audio.<ext>" of the voice's folder (a folder of a
// trained IndexTTS voice is refused) and writes "text.txt" and "meta.json".
std::expected<records::VoiceLibraryEntry, std::string> voice_library_save(const VoiceLibrarySaveRequest& request);
// The saved voices, newest first (equal times in listing order).
std::expected<std::vector<records::VoiceLibraryEntry>, std::string> voice_library_list();
// Removes the voice's folder, whatever it holds.
std::expected<void, std::string> voice_library_delete(const std::string& name);
// Writes "cosyvoice3.referenceAudio" and "cosyvoice3.referenceText" in one
// transaction and returns the chosen voice.
std::expected<records::VoiceLibraryEntry, std::string> voice_library_set_default(const kernel::Kernel& kernel,
                                                                                 const std::string& name);

}  // namespace vx::app::train
