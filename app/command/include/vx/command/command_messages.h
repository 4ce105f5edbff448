// The texts of argument decoding and of commands not built yet, in the order
// a call meets them. Tests that pin a text refer to these constants.
#pragma once

#include <string_view>

namespace vx::app::msg {

// key, command, inner text
inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
// command, key (inner texts)
inline constexpr std::string_view kBytesPayload =
    "command {} expected a value for key {} but the IPC call used a bytes payload";
inline constexpr std::string_view kMissingKey = "command {} missing required key {}";
// value, prefix
inline constexpr std::string_view kInvalidChannel =
    "invalid channel value `{}`, expected a string in the `{}ID` format";
// key, command
inline constexpr std::string_view kStateNotManaged =
    "state `{}` of command `{}` is not managed: the dispatcher has not been started";
// command name
inline constexpr std::string_view kNotAvailable = "{} is not available in this build yet";

}  // namespace vx::app::msg
