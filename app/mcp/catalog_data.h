// The embedded bytes of mcp_tools.json (generated at build time).
#pragma once

#include <string_view>

namespace vx::mcp {
std::string_view tools_catalog_data();
}
