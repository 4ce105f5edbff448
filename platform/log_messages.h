// Texts of the logger and the application log, in the order a reader meets
// them: the filter's complaints, folder and file errors, the start-up lines,
// and the report of a record that could not be written.
#pragma once

namespace vx::log::msg {

// Filter directives (VEXLUME_LOG).
inline constexpr const char* kInvalidDirective = "VEXLUME_LOG: invalid directive \"{}\" skipped: {}";
inline constexpr const char* kUnknownLevel = "unknown level \"{}\"";
inline constexpr const char* kBadTarget = "invalid target \"{}\"";
inline constexpr const char* kTooManyEquals = "more than one \"=\"";

// The log folder and file.
inline constexpr const char* kNoFolder = "no home folder and no temporary folder for the log";
inline constexpr const char* kCreateDir = "cannot create {}: {}";
inline constexpr const char* kNotADir = "{} exists and is not a folder";
inline constexpr const char* kNotPrivate = "{} is not a private folder of this user";
inline constexpr const char* kOpenFile = "cannot open {}: {}";
inline constexpr const char* kNotRegular = "{} is not a regular file";

// Start-up.
inline constexpr const char* kStartLine = "==== Vexlume 启动，日志: {} ====";
inline constexpr const char* kFallback = "日志文件不可用（{}），本次日志输出到 stderr";

// Writing.
inline constexpr const char* kWriteZero = "failed to write whole buffer";
inline constexpr const char* kRecordDropped = "log record dropped: {}";

}  // namespace vx::log::msg
