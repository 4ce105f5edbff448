// The rule for an execution id given from outside: it becomes the name of a
// run folder, so it must be one plain folder name that find_run_dir can find
// again. Anyone who turns such an id into a path checks it here.
#pragma once

#include <string_view>

namespace vx::app {

// True for a non-empty name other than "." and ".." without "/", "\", ":",
// NUL or another control character (U+0000-U+001F, U+007F). Blanks, also
// leading or trailing ones, are kept and allowed.
bool is_safe_execution_id(std::string_view id);

}  // namespace vx::app
