// The readers and writers of the engine requests: the records the commands
// decode and the in-process image and speech plugins take.
#include "vx/records/engine_requests.h"

namespace vx::records {

VX_RECORD_INSTANTIATE(T2IRequest)
VX_RECORD_INSTANTIATE(I2IRequest)
VX_RECORD_INSTANTIATE(PortraitRequest)
VX_RECORD_INSTANTIATE(TTSRequest)

}  // namespace vx::records
