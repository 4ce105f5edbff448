// The argument readers of the tool arms (vx/mcp/tools/args.h). The graph and
// flow-document readers use the flow model's own readers, so their details
// are the codec's texts with line and column where it has them.
#include "vx/mcp/tools/args.h"

#include "vx/command/command_messages.h"
#include "vx/dispatch/dispatch.h"
#include "vx/graph/flow_doc.h"
#include "vx/graph/graph_json.h"
#include "vx/mcp/server.h"

#include <array>
#include <limits>

namespace vx::mcp::tools {

// Yields nullptr both when args is not an object and when the key is absent. A key sent as JSON
// null still yields a pointer, so readers that treat null as omitted must test for it. The pointer
// refers into args and must not outlive it.
const vx::Json* arg_value(const vx::Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

// Takes integers of either storage kind: 5 passes, while -1, 5.0 and "5" give nullopt.
std::optional<std::uint64_t> non_negative_integer(const vx::Json& value) {
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and one above the int64 maximum would come out negative from the signed read below.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// A value of the wrong type is reported as missing, just like an absent one; an empty string is
// accepted.
Arg<std::string> arg_string(const vx::Json& args, std::string_view key) {
    if (auto s = opt_string(args, key)) return *s;
    return std::unexpected(fmt::format(msg::kMissingArgument, key));
}

std::optional<std::string> opt_string(const vx::Json& args, std::string_view key) {
    const vx::Json* v = arg_value(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool opt_bool(const vx::Json& args, std::string_view key, bool fallback) {
    const vx::Json* v = arg_value(args, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// All or nothing: ["a", 1] gives nullopt instead of a shortened list. An empty array gives an
// engaged, empty list, so callers can tell it from an omitted key.
std::optional<std::vector<std::string>> opt_string_list(const vx::Json& args, std::string_view key) {
    const vx::Json* v = arg_value(args, key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const vx::Json& e : *v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Only a value the caller sent is capped; the fallback is returned as it is, even above max. With
// max 100, 250 becomes 100, 0 stays 0 and -5 gives the fallback.
std::uint64_t bounded_count(const vx::Json& args, std::string_view key, std::uint64_t fallback, std::uint64_t max) {
    const vx::Json* v = arg_value(args, key);
    const auto n = v ? non_negative_integer(*v) : std::nullopt;
    return n ? std::min(*n, max) : fallback;
}

Arg<std::optional<std::uint32_t>> opt_u32(const vx::Json& args, std::string_view key) {
    const vx::Json* v = arg_value(args, key);
    // Success with nothing inside: an omitted or null argument is not an error here, whereas
    // req_u32 refuses both.
    if (!v || v->is_null()) return std::optional<std::uint32_t>();
    const auto n = non_negative_integer(*v);
    if (!n) return std::unexpected(fmt::format(msg::kNotInteger, key));
    // Checked before the narrowing cast, which would turn 4294967296 into 0.
    if (*n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(fmt::format(msg::kTooLarge, key));
    return static_cast<std::uint32_t>(*n);
}

Arg<std::uint32_t> req_u32(const vx::Json& args, std::string_view key) {
    const vx::Json* v = arg_value(args, key);
    const auto n = v ? non_negative_integer(*v) : std::nullopt;
    // Absent, null, negative and fractional values share the missing-argument text; only a value
    // too big for 32 bits gets the range text.
    if (!n) return std::unexpected(fmt::format(msg::kMissingArgument, key));
    if (*n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(fmt::format(msg::kOutOfRange, key));
    return static_cast<std::uint32_t>(*n);
}

// Integers and fractions of either sign pass and are converted to double; a number inside a string
// does not.
Arg<double> req_number(const vx::Json& args, std::string_view key) {
    const vx::Json* v = arg_value(args, key);
    if (!v || !v->is_number()) return std::unexpected(fmt::format(msg::kMissingArgument, key));
    return v->get<double>();
}

Arg<std::string> req_task_id(const vx::Json& args, std::string_view key) {
    if (auto s = opt_string(args, key)) return *s;
    return std::unexpected(fmt::format(msg::kMissingTaskId, key));
}

Arg<records::Graph> parse_graph_arg(const vx::Json& args) {
    const vx::Json* v = arg_value(args, "graph");
    // Only an absent key counts as missing; a null goes to the graph reader, whose error text is
    // then wrapped with the argument name.
    if (!v) return std::unexpected(fmt::format(msg::kMissingArgument, "graph"));
    auto graph = graph::graph_from_value(*v);
    if (!graph) return std::unexpected(fmt::format(msg::kArgumentUnreadable, "graph", graph.error()));
    return graph;
}

Arg<records::FlowDoc> build_flow_doc(const vx::Json& args) {
    // A "doc" argument wins outright: "graph" and "positions" are then ignored, and an unreadable
    // doc is an error, not a reason to try them.
    if (const vx::Json* doc = arg_value(args, "doc")) {
        auto out = graph::flow_doc_from_value(*doc);
        if (!out) return std::unexpected(fmt::format(msg::kArgumentUnreadable, "doc", out.error()));
        return out;
    }
    auto graph = parse_graph_arg(args);
    if (!graph) return std::unexpected(std::move(graph.error()));
    records::FlowDoc doc;
    doc.graph = std::move(*graph);
    // Positions are optional, but once present they must parse, or the whole call fails.
    if (arg_value(args, "positions")) {
        auto positions = parsed_arg<vx::OrderedMap<std::array<float, 2>>>(args, "positions");
        if (!positions) return std::unexpected(std::move(positions.error()));
        doc.positions = std::move(*positions);
    }
    return doc;
}

// The fallback is one shared, default-built state that lives until the program ends, so the
// returned reference is valid even when the context has no server.
const McpState& server_of(const ToolContext& context) {
    static const McpState fallback;
    return context.server ? *context.server : fallback;
}

std::expected<kernel::Kernel, std::string> kernel_of(const ToolContext& context, std::string_view tool) {
    // The kernel attached to the server takes precedence over the one in the managed registry.
    // Either is returned by value, and the tool name serves only the error text.
    if (context.server && context.server->kernel) return *context.server->kernel;
    if (auto registry = app::managed_state())
        if (auto* k = registry->get<kernel::Kernel>()) return *k;
    return std::unexpected(fmt::format(app::msg::kNotAvailable, tool));
}

}  // namespace vx::mcp::tools
