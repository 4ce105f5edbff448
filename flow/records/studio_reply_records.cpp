// The compiled readers and writers of the studio, voice-library and dataset
// replies of reply_records.h, apart from the media and video ones so that
// neither file is slow to compile.
#include "vx/records/reply_records.h"

namespace vx::records {

VX_RECORD_INSTANTIATE(CleanupReport)
VX_RECORD_INSTANTIATE(PurgeReport)
VX_RECORD_INSTANTIATE(AssetCandidate)
VX_RECORD_INSTANTIATE(RecentProject)
VX_RECORD_INSTANTIATE(VoiceLibraryEntry)
VX_RECORD_INSTANTIATE(TrainedVoiceInfo)
VX_RECORD_INSTANTIATE(VoiceDatasetSegment)
VX_RECORD_INSTANTIATE(VoiceDatasetReply)

}  // namespace vx::records
