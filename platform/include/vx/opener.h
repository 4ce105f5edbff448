// Opening a link with the system's default handler (xdg-open, else gio open):
// argv only, started detached in a session of its own so the handler and the
// program it starts outlive us; never through a shell.
#pragma once

#include <expected>
#include <string>

namespace vx {

std::expected<void, std::string> open_with_default_handler(const std::string& target);

}  // namespace vx
