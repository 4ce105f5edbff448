// The tool catalogue (vx/mcp/catalog.h): the embedded data file turned into
// the 58 entries once, a property in the file that is a bare name standing for
// a copy of that shared piece ("graph_schema"), plus the table of declared
// property names the argument check reads.
#include "vx/mcp/catalog.h"

#include "catalog_data.h"
#include "vx/mcp/mcp_messages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vx::mcp {

namespace {

struct Catalog {
    vx::Json tools = vx::Json::array();
    std::string result_text;
    // Tool name to its property names in schema order.
    std::unordered_map<std::string, std::vector<std::string>> properties;
};

Catalog build_catalog() {
    Catalog c;
    c.tools = build_tools_list();
    for (const vx::Json& tool : c.tools) {
        std::vector<std::string>& names = c.properties[tool.at("name").get<std::string>()];
        for (const auto& [key, schema] : tool.at("inputSchema").at("properties").items()) names.push_back(key);
    }
    c.result_text = vx::json::write(vx::Json{{"tools", c.tools}});
    return c;
}

const Catalog& catalog() {
    static const Catalog c = build_catalog();
    return c;
}

}  // namespace

vx::Json build_tools_list() {
    // The data file is ours and checked by the tests: a fault here is a build fault.
    vx::Json data = vx::json::parse(tools_catalog_data()).value();
    const vx::Json& shared = data.at("shared");
    vx::Json tools = std::move(data.at("tools"));
    for (vx::Json& tool : tools)
        for (auto& [key, schema] : tool.at("inputSchema").at("properties").items())
            if (schema.is_string()) schema = shared.at(schema.get<std::string>());
    return tools;
}

const vx::Json& tools_list() { return catalog().tools; }

const std::string& tools_list_result_text() { return catalog().result_text; }

std::optional<std::string> validate_tool_arguments(std::string_view tool, const vx::Json& arguments) {
    if (!arguments.is_object() || arguments.empty()) return std::nullopt;
    const auto& table = catalog().properties;
    const auto it = table.find(std::string(tool));
    if (it == table.end()) return std::nullopt;
    const std::vector<std::string>& declared = it->second;
    std::vector<std::string> unknown;
    for (const auto& [key, value] : arguments.items())
        if (std::find(declared.begin(), declared.end(), key) == declared.end()) unknown.push_back(key);
    if (unknown.empty()) return std::nullopt;
    const std::string available =
        declared.empty() ? std::string(msg::kNoArguments) : fmt::format("{}", fmt::join(declared, "、"));
    return fmt::format(msg::kUnknownArguments, tool, fmt::join(unknown, "、"), available);
}

}  // namespace vx::mcp
