// The process-wide choice between hardware and software video encoders. It
// starts as true (prefer hardware) in every process, is changed only by the
// `set_encoder_pref` command and is read by the video tools at each encode.
#pragma once

namespace vx::app {

bool prefer_hardware();
void set_prefer_hardware(bool hardware);

}  // namespace vx::app
