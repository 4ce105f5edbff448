// The rows of the saved-graph commands, the mask writer and card expansion.
#include "vx/command/rows.h"

#include "vx/flow/graphs/graphs.h"
#include "vx/graph/expand.h"
#include "vx/records/flow_doc_records.h"

namespace vx::command {

// In each row the lambda's parameters after Call follow the order of the trailing req and opt
// entries, so the two lists have to change together. The quoted strings are the JSON keys the
// caller sends.
Rows flow_graphs_commands() {
    using namespace vx::records;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "flow_expand_spec", S,
        [](const Call&, Str& node_type, std::optional<Json>& params) {
            // Goes straight to the graph library, not through flow_graphs like the other rows. An
            // absent "params" arrives as an empty optional.
            return to_reply(vx::graph::expand_node_spec(node_type, params));
        },
        req<Str>("nodeType"), opt<Json>("params")));
    t.push_back(command("flow_list_graphs", S, [](const Call&) {
        return to_reply(vx::app::flow_graphs::flow_list_graphs());
    }));
    t.push_back(command(
        "flow_load_graph", S,
        [](const Call&, Str& name) {
            return to_reply(vx::app::flow_graphs::flow_load_graph(name));
        },
        req<Str>("name")));
    t.push_back(command(
        "flow_save_graph", S,
        [](const Call&, Str& name, FlowDoc& doc) {
            // The document is already decoded here; one with a missing required field is refused
            // before this body runs.
            return to_reply(vx::app::flow_graphs::flow_save_graph(name, doc));
        },
        req<Str>("name"), req<FlowDoc>("doc")));
    t.push_back(command(
        "flow_rename_graph", S,
        [](const Call&, Str& from, Str& to) {
            return to_reply(vx::app::flow_graphs::flow_rename_graph(from, to));
        },
        req<Str>("from"), req<Str>("to")));
    t.push_back(command(
        "flow_delete_graph", S,
        [](const Call&, Str& name) {
            // The success case carries no value, and the caller sees it as a null reply.
            return to_reply(vx::app::flow_graphs::flow_delete_graph(name));
        },
        req<Str>("name")));
    t.push_back(command(
        "flow_write_mask", S,
        [](const Call&, std::vector<uint8_t>& bytes) {
            // The mask arrives as a JSON array of byte numbers, such as [137,80].
            return to_reply(vx::app::flow_graphs::flow_write_mask(bytes));
        },
        req<std::vector<uint8_t>>("bytes")));
    return t;
}

}  // namespace vx::command
