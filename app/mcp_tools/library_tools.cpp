// The workflow-library and graph-check tool arms (vx/mcp/tools/library_tools.h).
// Arguments are read in order and the first failure ends the call; results
// repeat the names as the agent sent them, except what the bodies return.
#include "vx/mcp/tools/library_tools.h"

#include "vx/command/command_messages.h"
#include "vx/dispatch/dispatch.h"
#include "vx/flow/estimate/estimate.h"
#include "vx/flow/graphs/graphs.h"
#include "vx/flow/models/model_list.h"
#include "vx/flow/plugins/dependency_check.h"
#include "vx/flow/plugins/plugins.h"
#include "vx/graph/expand.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/args.h"
#include "vx/models/families.h"
#include "vx/models/manifest.h"
#include "vx/models/readiness.h"
#include "vx/paths.h"
#include "vx/prompt/prompt.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/lookups.h"
#include "vx/templates/builtin_templates.h"

#include <fmt/format.h>

namespace vx::mcp::tools {

namespace {

// Bridges bodies that return a typed value to ToolOutcome: an error text is moved across
// unchanged, a value is converted to JSON.
template <class T>
ToolOutcome as_value(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return vx::to_json_value(*r);
}

// The graph tools: the graph argument first, then the body.
template <class Body>
ToolOutcome graph_tool(const vx::Json& args, ToolContext& context, std::string_view tool, Body body) {
    // The graph is read before the kernel is looked up, so a malformed graph is reported even when
    // no kernel can serve the call.
    auto graph = parse_graph_arg(args);
    if (!graph) return std::unexpected(std::move(graph.error()));
    auto k = kernel_of(context, tool);
    if (!k) return std::unexpected(std::move(k.error()));
    // The body gets this function's own graph by mutable reference; whatever it changes there ends
    // with the call.
    return body(*k, *graph);
}

}  // namespace

ToolOutcome list_graphs_tool(const vx::Json&, ToolContext&) {
    auto names = app::flow_graphs::flow_list_graphs();
    if (!names) return std::unexpected(std::move(names.error()));
    return vx::Json{{"graphs", vx::to_json_value(*names)}};
}

ToolOutcome get_graph_tool(const vx::Json& args, ToolContext&) {
    auto name = arg_string(args, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    // The loaded document goes out as it is, without a wrapping key, and a failed load passes its
    // text through the same way.
    return app::flow_graphs::flow_load_graph(*name);
}

ToolOutcome save_graph_tool(const vx::Json& args, ToolContext&) {
    auto name = arg_string(args, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    // The document is built before the save is called, so arguments that do not form one end the
    // call with nothing written.
    auto doc = build_flow_doc(args);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto path = app::flow_graphs::flow_save_graph(*name, *doc);
    if (!path) return std::unexpected(std::move(path.error()));
    return vx::Json{{"name", *name}, {"path", *path}};
}

ToolOutcome delete_graph_tool(const vx::Json& args, ToolContext&) {
    auto name = arg_string(args, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    // A failed delete leaves here as an error, so "deleted" is true in every reply that is sent;
    // there is no false form.
    if (auto done = app::flow_graphs::flow_delete_graph(*name); !done) return std::unexpected(std::move(done.error()));
    return vx::Json{{"name", *name}, {"deleted", true}};
}

ToolOutcome rename_graph_tool(const vx::Json& args, ToolContext&) {
    auto from = arg_string(args, "from");
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = arg_string(args, "to");
    if (!to) return std::unexpected(std::move(to.error()));
    auto renamed = app::flow_graphs::flow_rename_graph(*from, *to);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    // "name" is the name flow_rename_graph returned, not the "to" argument, so a later call should
    // use this one. "from" is repeated as sent.
    return vx::Json{{"from", *from}, {"name", *renamed}};
}

ToolOutcome expand_spec_tool(const vx::Json& args, ToolContext&) {
    auto node_type = arg_string(args, "node_type");
    if (!node_type) return std::unexpected(std::move(node_type.error()));
    // Stays empty when the argument is not found, which lets expand_node_spec tell "no params
    // given" from an empty object.
    std::optional<vx::Json> params;
    if (const vx::Json* p = arg_value(args, "params")) params = *p;
    return as_value(graph::expand_node_spec(*node_type, params));
}

// Joins two command replies: the node types, and the models with their readiness. Each type whose
// key matches the prefix becomes one row, together with the ids of the models it still lacks. A
// failure of either command, or a reply that does not parse into its records, fails the whole
// listing; no partial list is returned.
ToolOutcome list_node_types_tool(const vx::Json& args, ToolContext& context) {
    auto k = kernel_of(context, "vexlume_list_node_types");
    if (!k) return std::unexpected(std::move(k.error()));
    auto listed = app::flow::commands::flow_list_node_types(*k);
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto types = vx::from_json_value<std::vector<records::NodeType>>(*listed);
    if (!types) return std::unexpected(std::move(types.error()));
    // A missing prefix becomes the empty string, which every key starts with, so all types are
    // listed. Surrounding blanks are dropped: " core: " keeps "core:image" and skips
    // "latent:latent.sample".
    const std::string prefix(paths::trim_white_space(opt_string(args, "prefix").value_or("")));
    auto models = app::flow::commands::flow_list_models(*k);
    if (!models) return std::unexpected(std::move(models.error()));
    auto listing = vx::from_json_value<records::ModelListResult>(*models);
    if (!listing) return std::unexpected(std::move(listing.error()));
    // Built once, ahead of the loop, for a look-up by model id per requirement. The models are
    // moved out of the listing, so it must not be read after this line.
    const auto states = records::model_state_map(std::move(listing->models));
    const std::filesystem::path models_root = vx::models::models_dir();
    vx::Json out = vx::Json::array();
    for (const records::NodeType& t : *types) {
        if (!t.key.starts_with(prefix)) continue;
        // A newly placed card of a type with selectable engines runs on the
        // default one, whose models its own "requires" leaves out.
        const auto needs = vx::models::node_requires_for_params(t.key, vx::Json::object()).value_or(t.requires_models);
        // An id is missing when the listing does not know it, when its state is not ready, or when
        // node_model_gap reports something for this node type although the state is ready. The
        // order matters: the end test guards the read of it->second, and the gap check runs only
        // for ready models. A type that needs no models gets an empty list.
        std::vector<std::string> missing;
        for (const std::string& id : needs)
            if (auto it = states.find(id); it == states.end() || it->second != records::ModelReadiness::ready ||
                                           vx::models::node_model_gap(t.key, id, models_root))
                missing.push_back(id);
        out.push_back(records::node_type_agent_row(t, missing));
    }
    return out;
}

ToolOutcome validate_graph_tool(const vx::Json& args, ToolContext& context) {
    return graph_tool(args, context, "vexlume_validate_graph",
                      [](const kernel::Kernel& k, records::Graph& g) -> ToolOutcome {
                          // Problems found in the graph are a normal reply with "ok" false; the
                          // call itself fails only when the validation could not be carried out.
                          auto issues = app::flow::commands::flow_validate(k, g);
                          if (!issues) return std::unexpected(std::move(issues.error()));
                          bool ok = true;
                          // One issue of level "error" is enough to clear "ok", so the scan stops
                          // there. Issues of another level, or with none, leave it true: a
                          // "warning" followed by an "error" gives false, a lone "warning" gives
                          // true, and so does an empty list. The reply holds the full list in each
                          // case.
                          for (const vx::Json& issue : *issues)
                              if (issue.value("level", "") == "error") {
                                  ok = false;
                                  break;
                              }
                          return vx::Json{{"issues", *issues}, {"ok", ok}};
                      });
}

ToolOutcome check_graph_tool(const vx::Json& args, ToolContext& context) {
    return graph_tool(args, context, "vexlume_check_graph", [](const kernel::Kernel& k, records::Graph& g) {
        return app::flow::commands::flow_check_graph(k, g);
    });
}

ToolOutcome estimate_graph_tool(const vx::Json& args, ToolContext& context) {
    // The body's outcome is the tool's outcome, with no key added; graph_tool has already dealt
    // with a bad graph or an absent kernel.
    return graph_tool(args, context, "vexlume_estimate_graph", [](const kernel::Kernel& k, records::Graph& g) {
        return app::flow::commands::flow_estimate(k, g);
    });
}

ToolOutcome list_templates_tool(const vx::Json&, ToolContext&) {
    return vx::to_json_value(templates::builtin_flow_templates());
}

// The whole arguments object is the render request; no chat service is asked.
ToolOutcome render_prompt_tool(const vx::Json& args, ToolContext& context) {
    // The request is parsed before the kernel is asked for, so a wrong argument is named first
    // when both would fail.
    auto request = request_arg<app::RenderRequest>(args);
    if (!request) return std::unexpected(std::move(request.error()));
    auto k = kernel_of(context, "vexlume_render_prompt");
    if (!k) return std::unexpected(std::move(k.error()));
    return as_value(app::prompt::render_optimized_prompt(*k, *request));
}

}  // namespace vx::mcp::tools
