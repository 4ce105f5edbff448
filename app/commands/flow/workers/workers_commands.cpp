// The rows of the live-worker commands: list the services (with the built-in
// worker programs) and stop them, kill a registered process.
#include "vx/command/rows.h"

#include "vx/flow/workers/services.h"
#include "vx/paths.h"

namespace vx::command {

// Each row ties a command name to a lambda whose arguments after the Call come from the specs
// listed behind it, in the same order, so a change to one list needs the same change in the other.
// The service rows get the injected ServiceDir; the kill row gets nothing but the pid.
Rows flow_workers_commands() {
    using namespace vx::app;
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "flow_list_services", A,
        [](const Call&, ServiceDir* svc, kernel::Kernel* k) -> Reply {
            ServiceList list = vx::app::flow_list_services(*svc);
            // The config lookup goes in as a callback, so worker_programs needs no kernel of its
            // own. The workers are added after the listing because flow_list_services gets only
            // the directory.
            list.workers = worker_programs([k](std::string_view key) { return k->config_value(key); },
                                           vx::paths::data_home_dir());
            return vx::to_json_value(list);
        },
        inject<ServiceDir>("svc"), kernel_arg()));
    t.push_back(command(
        "flow_stop_service", S,
        [](const Call&, ServiceDir* svc, Str& worker) {
            return to_reply(vx::app::flow_stop_service(*svc, worker));
        },
        inject<ServiceDir>("svc"), req<Str>("worker")));
    t.push_back(command(
        "flow_stop_all_services", S,
        [](const Call&, ServiceDir* svc) -> Reply {
            // The result goes straight into Json, without the to_reply step that the single stop
            // uses.
            return Json(vx::app::flow_stop_all_services(*svc));
        },
        inject<ServiceDir>("svc")));
    t.push_back(command(
        "flow_kill_process", S,
        [](const Call&, uint32_t& pid) { return to_reply(vx::app::flow_kill_process(pid)); },
        req<uint32_t>("pid")));
    return t;
}

}  // namespace vx::command
