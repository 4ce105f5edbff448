// The folder-name rule of execution ids.
#include "vx/flow/run/execution_id.h"

namespace vx::app {

bool is_safe_execution_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
    return true;
}

}  // namespace vx::app
