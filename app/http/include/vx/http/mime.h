// The content types of file extensions, in one table for both servers: the
// page's set (the UI server's local media) and the agents' smaller set (the
// MCP file routes, whose plain text names its character set).
#pragma once

#include <string_view>

namespace vx::http {

enum class MimeSet { page, agents };

// The type of an extension (without its dot, in any case) within `set`;
// "application/octet-stream" for one the set does not list, or none.
std::string_view mime_type(std::string_view extension, MimeSet set = MimeSet::page);

}  // namespace vx::http
