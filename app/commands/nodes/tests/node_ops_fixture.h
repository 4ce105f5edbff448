// Shared pieces of the worker-backed node tests: a run whose built-in
// workers are stand-in roles, the catalogue's node types (their schemas and
// devices), the jobs a role received and canned replies through the
// stand-in's control file.
#pragma once

#include "vx/catalog/builtin_node_types.h"
#include "vx/flow/nodes/register_nodes.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/worker_session.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::app::flow::testing {

class NodeOps : public ::testing::Test {
protected:
    vx::testing::TestHome home;
    FastTimings fast;
    std::shared_ptr<RunContext> run = make_run(home);
    NodeProbe node;
    vx::Json control = vx::Json::object();

    NodeOps() {
        register_node_families();
        for (auto [worker, role] : {std::pair{"flux", "vexlume-flux-worker"}, {"sd15", "vexlume-sd15-worker"},
                                    {"qwen", "vexlume-qwen-worker"}, {"prompt", "vexlume-prompt-worker"},
                                    {"ltx2", "vexlume-ltx2-worker"}, {"h3", "vexlume-h3-worker"}})
            run->workers[worker] = WorkerSpec{vx::standin::role_exe(role), {}, {}};
    }
    ~NodeOps() override { drain_sessions(*run); }

    static records::NodeType catalogue(std::string_view key) {
        for (auto& t : vx::catalog::builtin_node_types())
            if (t.key == key) return t;
        ADD_FAILURE() << "no node type " << key;
        return {};
    }
    vx::exec::NodeOutcome dispatch(std::string_view key, const vx::Json& args) {
        return make_node_dispatch(*run, catalogue(key), args, node.context());
    }
    static std::string text(const vx::exec::NodeOutcome& r) {
        return r ? vx::json::write(*r) : "error: " + r.error();
    }
    // The role answers `cmd` with this literal line from now on.
    void reply_with(std::string_view role, std::string_view cmd, std::string line) {
        control[std::string(role)][std::string(cmd)] = {{"fail", "reply"}, {"line", std::move(line)}};
        vx::standin::write_control(control);
    }
    // The job lines a role received (init and shutdown lines left out).
    static std::vector<vx::Json> jobs(std::string_view role) {
        std::vector<vx::Json> out;
        for (auto& e : events_of(role, "stdin")) {
            const std::string cmd = e["line"].value("cmd", "");
            if (cmd != "init" && cmd != "shutdown") out.push_back(e["line"]);
        }
        return out;
    }
    static std::vector<vx::Json> inits(std::string_view role) {
        std::vector<vx::Json> out;
        for (auto& e : events_of(role, "stdin"))
            if (e["line"].value("cmd", "") == "init") out.push_back(e["line"]);
        return out;
    }
    static std::size_t starts(std::string_view role) { return events_of(role, "start").size(); }
    std::filesystem::path artifacts() const { return run->run_dir / "artifacts"; }
    std::filesystem::path models() const { return home.data_home() / "models"; }
    // True when `path` is `<artifacts>/<prefix><8 lower-case hex digits><ext>`.
    bool fresh_artifact(const std::string& path, std::string_view prefix, std::string_view ext = "") const {
        const std::filesystem::path p(path);
        const std::string name = p.filename().string();
        if (p.parent_path() != artifacts() || name.size() != prefix.size() + 8 + ext.size()) return false;
        if (!name.starts_with(prefix) || !name.ends_with(ext)) return false;
        for (char c : std::string_view(name).substr(prefix.size(), 8))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    }
};

}  // namespace vx::app::flow::testing
