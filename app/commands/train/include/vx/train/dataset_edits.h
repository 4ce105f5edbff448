// Corrections to a voice dataset folder before training: segments re-cut to
// new bounds with their transcripts rewritten (the rest pruned), transcripts
// rewritten alone, and one segment deleted. Only "utt_*.wav" clips that are
// one plain file name are ever touched.
#pragma once

#include "vx/records/reply_records.h"
#include "vx/requests/voice_dataset.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::app::train {

// "utt_*.wav" (bytes, case-sensitive) and one plain path component.
bool is_segment_name(std::string_view name);

std::expected<records::VoiceDatasetReply, std::string> apply_dataset_edits(const VoiceDatasetApplyRequest& request);
std::expected<void, std::string> save_dataset_texts(const VoiceDatasetSaveRequest& request);
std::expected<void, std::string> delete_dataset_segment(const std::string& out_dir, const std::string& file_name);

}  // namespace vx::app::train
