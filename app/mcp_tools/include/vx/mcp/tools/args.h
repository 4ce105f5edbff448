// The argument readers of the tool arms, one per kind of argument, each with
// its failure text. The arguments value may be anything an agent sent: a
// value that is no object holds no key, and a value of the wrong type counts
// as absent for the optional kinds.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/jsonrpc.h"
#include "vx/mcp/tools/tools_messages.h"
#include "vx/record.h"
#include "vx/records/flow_doc_records.h"
#include "vx/records/graph_records.h"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::mcp::tools {

template <class T>
using Arg = std::expected<T, std::string>;

// The value under `key`, when the arguments are an object that has it.
const vx::Json* arg_value(const vx::Json& args, std::string_view key);
// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const vx::Json& value);

// A JSON string (an empty one included), else "缺少参数 {key}".
Arg<std::string> arg_string(const vx::Json& args, std::string_view key);
// A JSON string copied as it is; anything else is absent.
std::optional<std::string> opt_string(const vx::Json& args, std::string_view key);
// JSON true or false, else `fallback`.
bool opt_bool(const vx::Json& args, std::string_view key, bool fallback);
// An array of strings; another type, or a non-string element, is absent.
std::optional<std::vector<std::string>> opt_string_list(const vx::Json& args, std::string_view key);
// A non-negative integer capped at `max`; anything else gives `fallback`.
std::uint64_t bounded_count(const vx::Json& args, std::string_view key, std::uint64_t fallback, std::uint64_t max);
// Missing or null: not given; else a non-negative integer ("{key} 必须是整数")
// of at most 4294967295 ("{key} 太大").
Arg<std::optional<std::uint32_t>> opt_u32(const vx::Json& args, std::string_view key);
// A non-negative integer ("缺少参数 {key}") of at most 4294967295 ("{key} 超出范围").
Arg<std::uint32_t> req_u32(const vx::Json& args, std::string_view key);
// A JSON number, integer or fraction, else "缺少参数 {key}".
Arg<double> req_number(const vx::Json& args, std::string_view key);
// A JSON string, else "缺少 {key}".
Arg<std::string> req_task_id(const vx::Json& args, std::string_view key);

// The value under `key` decoded as T: "缺少参数 {key}" when absent, else
// "{key} 解析失败: {detail}".
template <class T>
Arg<T> parsed_arg(const vx::Json& args, std::string_view key) {
    const vx::Json* v = arg_value(args, key);
    if (!v) return std::unexpected(fmt::format(msg::kMissingArgument, key));
    auto out = vx::from_json_value<T>(*v);
    if (!out) return std::unexpected(fmt::format(msg::kArgumentUnreadable, key, out.error()));
    return out;
}
// The whole arguments value decoded as the request record T.
template <class T>
Arg<T> request_arg(const vx::Json& args) {
    auto out = vx::from_json_value<T>(args);
    if (!out) return std::unexpected(fmt::format(msg::kArgumentsUnreadable, out.error()));
    return out;
}

// "graph" as a Graph: "缺少参数 graph", "graph 解析失败: {detail}".
Arg<records::Graph> parse_graph_arg(const vx::Json& args);
// "doc" as a whole FlowDoc when present (null included), else the graph of
// parse_graph_arg with the optional "positions"; the rest of the layout empty.
Arg<records::FlowDoc> build_flow_doc(const vx::Json& args);

// The serving state, else an empty one of its own (no token, no runs kept).
const McpState& server_of(const ToolContext& context);
// The kernel of the serving state, else the program's managed one; without
// either the tool is "not available".
std::expected<kernel::Kernel, std::string> kernel_of(const ToolContext& context, std::string_view tool);

}  // namespace vx::mcp::tools
