// The rows of the run commands: starting a run, reading its result back,
// cancelling it.
#include "vx/command/rows.h"

#include "vx/flow/queue/run_queue.h"
#include "vx/flow/run/flow_state.h"
#include "vx/flow/run/run_inspect.h"
#include "vx/flow/run/run_session.h"
#include "vx/flow/workers/service_dir.h"
#include "vx/records/graph_records.h"

namespace vx::command {

// Builds one row per command. Within a row the lambda's parameters after the Call match, in order,
// the argument descriptors listed behind the lambda, so adding, removing or moving one means
// changing both lists together.
Rows flow_run_commands() {
    using namespace vx::app;
    using namespace vx::records;
    using kernel::Kernel;
    using Strs = std::vector<std::string>;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "flow_run", A,
        [](const Call&, AppHandle app, Kernel* k, FlowState* st, ServiceDir* svc, RunQueue* q,
           Graph& graph, std::optional<Str>& id, std::optional<Str>& label,
           std::optional<Strs>& targets, std::optional<bool>& refresh,
           std::optional<bool>& ephemeral, std::optional<bool>& quiet,
           std::optional<bool>& low_priority) {
            // The optional flags are handed on undecided; flow_run turns an absent one into false.
            // It takes no reach, caller or announced argument, so runs started through this row
            // keep the defaults of FlowRunArgs for those.
            return to_reply(vx::app::commands::flow_run(
                app, *k, *st, *svc, *q, std::move(graph), std::move(id), std::move(label),
                std::move(targets), refresh, ephemeral, quiet, low_priority));
        },
        App{}, kernel_arg(), inject<FlowState>("state"), inject<ServiceDir>("svc"),
        inject<RunQueue>("q"), req<Graph>("graph"), opt<Str>("executionId"), opt<Str>("label"),
        opt<Strs>("targets"), opt<bool>("refresh"), opt<bool>("ephemeral"), opt<bool>("quiet"),
        opt<bool>("lowPriority")));
    // Needs no injected state: the answer comes from the run folder on disk, found by the id
    // alone.
    t.push_back(command(
        "flow_get_run", A,
        [](const Call&, Str& id) { return to_reply(vx::app::commands::flow_get_run(id)); },
        req<Str>("executionId")));
    t.push_back(command(
        "flow_cancel", S,
        [](const Call&, AppHandle app, FlowState* st, RunQueue* q, Str& id) {
            // Both the queue and the run table are passed because a run may be waiting, running or
            // both known to the two at once.
            return to_reply(vx::app::commands::flow_cancel(app, *st, *q, id));
        },
        App{}, inject<FlowState>("state"), inject<RunQueue>("q"), req<Str>("executionId")));
    return t;
}

}  // namespace vx::command
