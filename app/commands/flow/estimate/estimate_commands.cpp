// The row of the run estimate.
#include "vx/command/rows.h"

#include "vx/flow/estimate/estimate.h"
#include "vx/records/graph_records.h"

namespace vx::command {

// Registers flow_estimate as a command with a required graph argument, passing the kernel and the
// decoded graph on and returning the reply unchanged.
Rows flow_estimate_commands() {
    using namespace vx::records;
    using kernel::Kernel;
    Rows t;
    t.push_back(command(
        "flow_estimate", A,
        [](const Call&, Kernel* k, Graph& g) {
            return vx::app::flow::commands::flow_estimate(*k, g);
        },
        kernel_arg(), req<Graph>("graph")));
    return t;
}

}  // namespace vx::command
