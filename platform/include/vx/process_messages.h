// The texts of the process layer (vx/process.h), in the order a caller meets
// them. Callers above platform/ wrap them in their own user-facing texts.
#pragma once

#include <string_view>

namespace vx::msg {

inline constexpr std::string_view kEmptyCommand = "cannot start a process: empty command";
inline constexpr std::string_view kCannotStart = "cannot start {}: {}";        // program, reason
inline constexpr std::string_view kNotFound = "not found";                      // reason of kCannotStart
inline constexpr std::string_view kCannotOpenOutput = "cannot open {}: {}";    // path, reason
inline constexpr std::string_view kCannotEnterFolder = "cannot enter {}: {}";  // cwd, reason
inline constexpr std::string_view kStdinNotPiped = "the process input is not a pipe";
inline constexpr std::string_view kStdinClosed = "the process input is closed";
inline constexpr std::string_view kWriteFailed = "cannot write to process {}: {}";  // pid, reason
inline constexpr std::string_view kWriteTimedOut = "timed out writing to process {}";
inline constexpr std::string_view kWriteStopped = "stopped while writing to process {}";
inline constexpr std::string_view kNoSuchProcess = "no process {}";                   // pid
inline constexpr std::string_view kOwnProcess = "process {} is this program";
inline constexpr std::string_view kNotOurProcess = "process {} belongs to another user";
inline constexpr std::string_view kOtherProgram = "process {} runs {}, not {}";  // pid, exe, expected
inline constexpr std::string_view kSignalFailed = "cannot signal process {}: {}";  // pid, reason

}  // namespace vx::msg
