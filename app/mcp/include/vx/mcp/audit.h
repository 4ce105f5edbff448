// The audit of tool calls: one record per finished "tools/call" (tool name,
// argument key names but never their values, outcome, first line of the
// failure, whether the caller was remote), the newest 200 kept in memory
// only, and the answer of vexlume_recent_calls read back from them: a remote
// caller reads the remote callers' records only.
#pragma once

#include "vx/json.h"

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx::mcp {

inline constexpr std::size_t kAuditCapacity = 200;
inline constexpr std::size_t kAuditErrorChars = 200;

struct ToolCallRecord {
    std::string tool;
    std::vector<std::string> args;
    std::optional<std::string> error;
    std::uint64_t at = 0;  // start, ms since the Unix epoch
    std::uint64_t ms = 0;
    bool ok = false;
    bool remote = false;
};

class ToolCallLog {
public:
    void append(ToolCallRecord record);
    // Newest first, at most `limit`, failures only when asked, remote callers'
    // only when asked; with the count of the records those may be taken from.
    std::pair<std::vector<ToolCallRecord>, std::size_t> newest(std::size_t limit, bool only_failed,
                                                               bool only_remote = false) const;

private:
    mutable std::mutex mu_;
    std::deque<ToolCallRecord> records_;
};

using ToolOutcome = std::expected<vx::Json, std::string>;

// The failure text as audited: up to its first line feed, trimmed of Unicode
// white space, at most 200 characters.
std::string audited_error(std::string_view text);
void record_tool_call(ToolCallLog& log, const vx::Json& params, const ToolOutcome& outcome, std::uint64_t start,
                      std::uint64_t ms, bool remote = false);
// {"total", "capacity", "calls"}; for a `remote` reader the remote callers' calls only.
vx::Json recent_tool_calls(const ToolCallLog& log, std::uint64_t limit, bool only_failed, bool remote = false);

}  // namespace vx::mcp
