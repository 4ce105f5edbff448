// The texts of the UI server, the page bridge's shell commands and the window,
// in the order a call meets them. Tests that pin a text refer to these.
#pragma once

#include <string_view>

namespace vx::app::ui::msg {

// Requests that are not the program's own page.
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kArgsNotObject = "Command arguments must be a JSON object: {}";

// The access table and the shell's own commands.
inline constexpr std::string_view kNotAllowedByAcl = "Command {} not allowed by ACL";
inline constexpr std::string_view kNotSupported = "Command {} is not supported on this platform";
inline constexpr std::string_view kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
inline constexpr std::string_view kBadArgument = "Invalid argument `{}` of {}: {}";  // key, command, why
inline constexpr std::string_view kNoPageSession = "Event listeners need the page's event stream (no page session)";
inline constexpr std::string_view kTooManyListeners = "Too many event listeners on this page";
inline constexpr std::string_view kOpenRefused = "Not allowed to open {}: only web, mail and telephone links are opened";
inline constexpr std::string_view kOpenFailed = "Failed to open {}: {}";
inline constexpr std::string_view kDialogInPage = "File dialogs are shown by the page in this mode";

// Start-up and the window (log lines, target "vexlume").
inline constexpr std::string_view kServerListening = "[ui] serving the front end on http://127.0.0.1:{}";
inline constexpr std::string_view kServerBindFailed = "[ui] cannot bind the UI server on 127.0.0.1";
inline constexpr std::string_view kPageReady = "[ui] page ready: {}";
inline constexpr std::string_view kWindowMapped = "[ui] window mapped";
inline constexpr std::string_view kWindowFailed = "error while running Vexlume Studio";
inline constexpr std::string_view kHeadlessUrl = "UI: {}";

}  // namespace vx::app::ui::msg
