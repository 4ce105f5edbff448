// The compiled readers and writers of the render request records (audio
// tracks, subtitles, key-frame points, overlays, masks, picture-in-picture).
#include "vx/records/render_records.h"

namespace vx::records {

VX_RECORD_INSTANTIATE(AudioTrackSpec)
VX_RECORD_INSTANTIATE(SubSpec)
VX_RECORD_INSTANTIATE(KfPt)
VX_RECORD_INSTANTIATE(OverlaySpec)
VX_RECORD_INSTANTIATE(MaskSpec)
VX_RECORD_INSTANTIATE(PipSpec)

}  // namespace vx::records
