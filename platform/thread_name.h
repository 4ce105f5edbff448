// Private to platform/: naming the calling thread for ps, top and debuggers
// (Linux keeps at most 15 bytes; longer names are cut at a UTF-8 boundary).
#pragma once

#include <string_view>

namespace vx::detail {
void set_thread_name(std::string_view name);
}
