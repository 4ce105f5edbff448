// The call audit (vx/mcp/audit.h): the bounded log, the record made of one
// call's params and outcome with its log line, and the recent-calls answer.
#include "vx/mcp/audit.h"

#include "vx/log.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/paths.h"
#include "vx/utf8.h"

namespace vx::mcp {

// Keeps a bounded in-memory history of tool calls. record_tool_call turns one finished call into a
// record, writes one log line for it and appends it; recent_tool_calls reads the history back,
// newest first, as JSON. Both meet in the ToolCallLog, which drops its oldest records before
// adding a new one and holds its mutex during an append and for the whole copy in newest, so
// callers work on records of their own.
void ToolCallLog::append(ToolCallRecord record) {
    std::lock_guard lock(mu_);
    while (records_.size() >= kAuditCapacity) records_.pop_front();
    records_.push_back(std::move(record));
}

std::pair<std::vector<ToolCallRecord>, std::size_t> ToolCallLog::newest(std::size_t limit, bool only_failed,
                                                                        bool only_remote) const {
    std::lock_guard lock(mu_);
    std::vector<ToolCallRecord> out;
    std::size_t total = 0;
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (only_remote && !it->remote) continue;
        // Counted ahead of the limit and the failure filter: with 10 local records, 3 of them
        // failed, only_failed with a limit of 2 returns two records and a total of 10.
        ++total;
        if (out.size() < limit && (!only_failed || !it->ok)) out.push_back(*it);
    }
    return {std::move(out), total};
}

std::string audited_error(std::string_view text) {
    std::string_view line = paths::trim_white_space(text.substr(0, text.find('\n')));
    const auto* u = reinterpret_cast<const unsigned char*>(line.data());
    std::size_t end = 0;
    for (std::size_t chars = 0; end < line.size() && chars < kAuditErrorChars; ++chars) {
        const std::size_t len = utf8::sequence_length(u + end, line.size() - end);
        // A zero length is a byte that starts no valid sequence. It counts as one character, so
        // the loop still advances, and the cut falls between characters.
        end += len ? len : 1;
    }
    return std::string(line.substr(0, end));
}

void record_tool_call(ToolCallLog& log, const vx::Json& params, const ToolOutcome& outcome, std::uint64_t start,
                      std::uint64_t ms, bool remote) {
    ToolCallRecord r;
    r.tool = std::string(msg::kUnnamedTool);
    if (params.is_object()) {
        if (auto it = params.find("name"); it != params.end() && it->is_string()) r.tool = it->get<std::string>();
        // Only the argument names are kept; their values go neither into the record nor into the
        // log line.
        if (auto it = params.find("arguments"); it != params.end() && it->is_object())
            for (const auto& [key, value] : it->items()) r.args.push_back(key);
    }
    r.at = start;
    r.ms = ms;
    r.ok = outcome.has_value();
    r.remote = remote;
    if (r.ok) {
        VX_INFO(msg::kLog, msg::kCallOk, r.tool, ms);
    } else {
        r.error = audited_error(outcome.error());
        VX_WARN(msg::kLog, msg::kCallFailed, r.tool, ms, *r.error);
    }
    log.append(std::move(r));
}

vx::Json recent_tool_calls(const ToolCallLog& log, std::uint64_t limit, bool only_failed, bool remote) {
    // Capped while still 64 bits wide, so the narrowing to size_t cannot wrap.
    auto [records, total] = log.newest(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kAuditCapacity)),
                                       only_failed, remote);
    vx::Json calls = vx::Json::array();
    for (const auto& r : records)
        calls.push_back({{"at", r.at},
                         {"tool", r.tool},
                         {"ok", r.ok},
                         {"ms", r.ms},
                         {"args", r.args},
                         {"error", r.error ? vx::Json(*r.error) : vx::Json(nullptr)}});
    return {{"total", total}, {"capacity", kAuditCapacity}, {"calls", std::move(calls)}};
}

}  // namespace vx::mcp
