// Small records that list commands and agent tools return: one workspace
// file or folder, one voice of the speech plugin, and the timed pieces of a
// transcription (TranscriptSegment, declared with its reader in
// transcript_records.h). Lists of any record go out as a compact JSON array
// through vx::to_json_text, elements in the order the command produced them.
// The plugin registry's listing record belongs to the kernel (PluginInfo).
#pragma once

#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/transcript_records.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx::records {

namespace workspace_kind {
inline constexpr std::string_view dir = "dir";
inline constexpr std::string_view file = "file";
}  // namespace workspace_kind

// One entry of the asset-library folder. A folder has kind and file_type
// "dir", size 0 and the number of its readable direct entries as count; a
// file has its media class as file_type and count 0.
struct WorkspaceEntry {
    std::string name;
    std::string path;
    std::string kind;
    std::string file_type;
    uint64_t size = 0;
    uint64_t modified = 0;  // whole seconds since 1970-01-01 UTC
    uint32_t count = 0;
    bool operator==(const WorkspaceEntry&) const = default;
};
VX_RECORD(WorkspaceEntry,
    vx::field("name", &WorkspaceEntry::name),
    vx::field("path", &WorkspaceEntry::path),
    vx::field("kind", &WorkspaceEntry::kind),
    vx::field("file_type", &WorkspaceEntry::file_type),
    vx::field("size", &WorkspaceEntry::size),
    vx::field("modified", &WorkspaceEntry::modified),
    vx::field("count", &WorkspaceEntry::count))
VX_RECORD_EXTERN(WorkspaceEntry)

// A folder entry: kind and file_type "dir", size 0.
WorkspaceEntry workspace_dir_entry(std::string name, std::string path, uint64_t modified, uint32_t count);
// A file entry of the given media class, count 0.
WorkspaceEntry workspace_file_entry(std::string name, std::string path, std::string file_type, uint64_t size,
                                    uint64_t modified);
// Whole seconds since 1970-01-01 UTC; 0 for a time before that.
uint64_t unix_seconds_or_zero(std::chrono::system_clock::time_point t);

// One voice the speech plugin offers.
struct VoiceInfo {
    std::string id;
    std::string name;
    std::string gender;
    std::string language;
    bool operator==(const VoiceInfo&) const = default;
};
VX_RECORD(VoiceInfo,
    vx::field("id", &VoiceInfo::id),
    vx::field("name", &VoiceInfo::name),
    vx::field("gender", &VoiceInfo::gender),
    vx::field("language", &VoiceInfo::language))
VX_RECORD_EXTERN(VoiceInfo)

}  // namespace vx::records
