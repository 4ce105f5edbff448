// Builders of the workspace listing entries and their time stamp rule.
#include "vx/records/result_records.h"

namespace vx::records {

WorkspaceEntry workspace_dir_entry(std::string name, std::string path, uint64_t modified, uint32_t count) {
    return WorkspaceEntry{std::move(name), std::move(path), std::string(workspace_kind::dir),
                          std::string(workspace_kind::dir), 0, modified, count};
}

WorkspaceEntry workspace_file_entry(std::string name, std::string path, std::string file_type, uint64_t size,
                                    uint64_t modified) {
    return WorkspaceEntry{std::move(name), std::move(path), std::string(workspace_kind::file), std::move(file_type),
                          size, modified, 0};
}

uint64_t unix_seconds_or_zero(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(WorkspaceEntry)
VX_RECORD_INSTANTIATE(VoiceInfo)

}  // namespace vx::records
