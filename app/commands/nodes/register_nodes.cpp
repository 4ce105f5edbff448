// The list of node families registered with node dispatch; a new family adds
// its one line here and its folder to CMakeLists.txt.
#include "vx/flow/nodes/register_nodes.h"

#include "vx/flow/nodes/audio_ops.h"
#include "vx/flow/nodes/face_ops.h"
#include "vx/flow/nodes/flux_ops.h"
#include "vx/flow/nodes/mask.h"
#include "vx/flow/nodes/sheet.h"
#include "vx/flow/nodes/text_ops.h"
#include "vx/flow/nodes/train_ops.h"
#include "vx/flow/nodes/video_ops.h"

namespace vx::app::flow {

void register_node_families() {
    sheet::register_sheet_operations();
    mask::register_mask_operations();
    train_ops::register_train_operations();
    flux_ops::register_flux_operations();
    text_ops::register_text_operations();
    video_ops::register_video_operations();
    audio_ops::register_audio_operations();
    face_ops::register_face_operations();
}

}  // namespace vx::app::flow
