// The JSON-RPC endpoint (vx/mcp/jsonrpc.h): parsing the message, the method
// table, the tool call with its policy and audit, and the answer in the
// member order agents expect. The tools/list answer splices the prebuilt
// catalogue text instead of writing 58 entries again.
#include "vx/mcp/jsonrpc.h"

#include "vx/command/command_messages.h"
#include "vx/log.h"
#include "vx/mcp/catalog.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/http_util.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/mcp/policy.h"
#include "vx/mcp/server.h"
#include "vx/paths.h"

#include <fmt/format.h>

namespace vx::mcp {

namespace {

vx::Json member(const vx::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? vx::Json(nullptr) : *it;
}

std::string text_member(const vx::Json& object, const char* key) {
    const vx::Json v = member(object, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The end of the JSON value that starts at `i` of a text known to be valid JSON.
std::size_t value_end(std::string_view t, std::size_t i) {
    if (t[i] == '"') {
        for (++i; t[i] != '"'; ++i)
            if (t[i] == '\\') ++i;
        return i + 1;
    }
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        do {
            if (t[i] == '"') {
                i = value_end(t, i);
                continue;
            }
            if (t[i] == '{' || t[i] == '[') ++depth;
            else if (t[i] == '}' || t[i] == ']') --depth;
            ++i;
        } while (depth > 0);
        return i;
    }
    while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) ++i;
    return i;
}

// The text of the object's "id" member exactly as sent (the later one when
// repeated, as the reader keeps), so that a number no value type holds
// exactly is answered unchanged. `t` is a valid JSON object text.
std::string raw_id(std::string_view t) {
    auto skip_space = [&](std::size_t i) {
        while (i < t.size() && std::string_view(" \t\r\n").find(t[i]) != std::string_view::npos) ++i;
        return i;
    };
    std::string id = "null";
    std::size_t i = skip_space(0) + 1;  // past "{"
    for (;;) {
        i = skip_space(i);
        if (t[i] == '}') return id;
        const std::size_t key_end = value_end(t, i);
        const auto key = vx::json::parse(t.substr(i, key_end - i));
        i = skip_space(skip_space(key_end) + 1);  // past ":"
        const std::size_t end = value_end(t, i);
        if (key && *key == "id") id = std::string(t.substr(i, end - i));
        i = skip_space(end);
        if (t[i] == ',') ++i;
    }
}

std::string error_answer(std::string_view id, int code, std::string message) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", id,
                       vx::json::write({{"code", code}, {"message", std::move(message)}}));
}

}  // namespace

ToolOutcome run_tools_call(const vx::Json& params, const RpcContext& context) {
    const std::uint64_t start = now_ms();
    const std::string name = text_member(params, "name");
    ToolOutcome outcome;
    std::optional<std::string> refused;
    if (context.remote) {
        const auto reach = remote_reach(context.remote_reach, context.caller);
        const vx::Json& arguments = member(params, "arguments");
        NestedPaths nested;
        if (context.server && context.server->nested_paths) nested = context.server->nested_paths(name, arguments);
        refused = check_remote_call(name, arguments, reach, nested);
    }
    if (refused) {
        outcome = std::unexpected(std::move(*refused));
    } else if (context.tools_call) {
        ToolContext tool{context.log, context.remote, context.server, context.caller};
        outcome = context.tools_call(params, tool);
    } else {
        outcome = std::unexpected(fmt::format(app::msg::kNotAvailable, name));
    }
    const std::uint64_t end = now_ms();
    record_tool_call(context.log, params, outcome, start, end > start ? end - start : 0, context.remote);
    return outcome;
}

std::optional<std::string> answer_jsonrpc(std::string_view body, const RpcContext& context) {
    auto message = vx::json::parse(body);
    if (!message) return error_answer("null", -32700, fmt::format(msg::kParseError, message.error().text()));
    if (!message->is_object() || !message->contains("id")) {
        if (text_member(*message, "method") == "notifications/initialized") VX_DEBUG(msg::kLog, msg::kClientInitialized);
        return std::nullopt;
    }
    const std::string id = raw_id(body);
    const std::string method = text_member(*message, "method");
    const vx::Json params = member(*message, "params");
    auto result = [&](std::string_view value) {
        return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, value);
    };
    if (method == "initialize") return result(vx::json::write(initialize_result(params)));
    if (method == "ping") return result("{}");
    if (method == "tools/list") return result(tools_list_result_text());
    if (method == "tools/call") {
        auto outcome = run_tools_call(params, context);
        return outcome ? result(vx::json::write(*outcome)) : error_answer(id, -32603, std::move(outcome.error()));
    }
    return error_answer(id, -32603, fmt::format(msg::kUnknownMethod, method));
}

}  // namespace vx::mcp
