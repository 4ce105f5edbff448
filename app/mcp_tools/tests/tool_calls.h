// The tool tests' way into the dispatcher: a serving state and call log of
// their own, and one call as an agent makes it, answered with the value the
// result's text carries (or the failure text), or that value's compact text.
#pragma once

#include "vx/json.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/dispatcher.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::mcp::tools::testing {

// The value of a JSON text the test wrote itself.
inline vx::Json parse(std::string_view text) { return vx::json::parse(text).value(); }

// The smallest graph: one text node.
inline constexpr const char* kGraph = R"({"nodes":[{"id":"a","type":"core:text","params":{}}],"edges":[]})";

struct ToolCaller {
    McpState server;
    ToolCallLog log;

    std::expected<vx::Json, std::string> call(std::string_view tool, const vx::Json& args) {
        ToolContext context{log, false, &server};
        auto r = handle_tools_call({{"name", tool}, {"arguments", args}}, context);
        if (!r) return std::unexpected(r.error());
        return vx::json::parse((*r)["content"][0]["text"].get<std::string>()).value();
    }
    std::string text(std::string_view tool, const vx::Json& args) {
        auto r = call(tool, args);
        return r ? vx::json::write(*r) : r.error();
    }
};

}  // namespace vx::mcp::tools::testing
