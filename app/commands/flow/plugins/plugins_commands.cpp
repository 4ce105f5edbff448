// The rows of the plugin commands: graph validation against the node types,
// the pre-run requirement check, the node-type and plugin lists, and the
// plugins the built-in registry offers.
#include "vx/command/rows.h"

#include "vx/flow/plugins/dependency_check.h"
#include "vx/flow/plugins/plugin_registry.h"
#include "vx/flow/plugins/plugins.h"
#include "vx/records/graph_records.h"

namespace vx::command {

Rows flow_plugins_commands() {
    using namespace vx::records;
    using kernel::Kernel;
    Rows t;
    t.push_back(command(
        "flow_validate", A,
        [](const Call&, Kernel* k, Graph& g) {
            return vx::app::flow::commands::flow_validate(*k, g);
        },
        kernel_arg(), req<Graph>("graph")));
    t.push_back(command(
        "flow_check_graph", A,
        [](const Call&, Kernel* k, Graph& g) {
            return vx::app::flow::commands::flow_check_graph(*k, g);
        },
        kernel_arg(), req<Graph>("graph")));
    t.push_back(command(
        "flow_list_node_types", A,
        [](const Call&, Kernel* k) { return vx::app::flow::commands::flow_list_node_types(*k); },
        kernel_arg()));
    t.push_back(command(
        "flow_list_plugins", A,
        [](const Call&, Kernel* k) { return vx::app::flow::commands::flow_list_plugins(*k); },
        kernel_arg()));
    t.push_back(command("flow_list_registry", A, [](const Call&) -> Reply {
        return vx::to_json_value(vx::app::flow::load_plugin_registry());
    }));
    return t;
}

}  // namespace vx::command
