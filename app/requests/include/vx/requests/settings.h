// The chat-completions settings record of `update_settings` and
// `get_settings`. It is declared once, with the kernel's settings services;
// this header brings it and its reader and writer into the command layer.
#pragma once

#include "vx/kernel/settings.h"

namespace vx::app {

using vx::kernel::AppSettings;
using vx::kernel::app_settings_from_value;
using vx::kernel::app_settings_to_json;

}  // namespace vx::app
