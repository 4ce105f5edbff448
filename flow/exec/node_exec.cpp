// Node execution: input objects, the cancel checks, the cache, the attempts
// and the required-output check of one node. Each attempt runs the node
// operation as its own pool task so that the node task can watch the time-out,
// the cancel flag and the executor's abort while the operation blocks; a
// time-out or cancel is a stop request on the attempt followed by a bounded
// wait, so a returning operation has released its locks before the next try.
#include "vx/exec/node_exec.h"

#include "vx/exec/exec_messages.h"
#include "vx/exec/node_cache.h"
#include "vx/log.h"
#include "vx/task.h"

#include <fmt/format.h>

#include <atomic>

namespace vx::exec {

using records::GraphNode;
using records::NodeResult;
using records::NodeStatus;
using records::NodeType;
using records::RunEvent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "vexlume::flow";

uint64_t elapsed_ms_since(Clock::time_point start) {
    auto now = Clock::now();
    if (now < start) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Decodes one UTF-8 code point at s[i] (advancing i); invalid bytes read as
// themselves so that they never count as white space.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len <= 1 || i + len > s.size()) {
        ++i;
        return len == 1 ? b : 0xfffd;
    }
    char32_t cp = b & (0xff >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

bool blank_text(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (!is_white_space(next_code_point(s, i))) return false;
    return true;
}

// The label of the first required output port that was not produced.
std::optional<std::string> missing_required_output(const NodeType& type, const vx::Json& outputs) {
    for (const auto& port : type.outputs) {
        if (!port.required) continue;
        auto it = outputs.find(port.name);
        bool produced = it != outputs.end() && !it->is_null() &&
                        !(it->is_string() && blank_text(it->get_ref<const std::string&>()));
        if (!produced) return port.label;
    }
    return std::nullopt;
}

bool cache_storable(const vx::Json& outputs) {
    if (outputs.empty()) return false;
    for (const auto& v : outputs)
        if (v.is_null()) return false;
    return true;
}

void warn(std::string_view message, const GraphNode& node, uint32_t attempt, const std::string& error) {
    if (!vx::log::enabled(vx::log::Level::Warn, kLogTarget)) return;
    vx::log::write(vx::log::Level::Warn, kLogTarget, message,
                   {{"node", node.id}, {"attempt", std::to_string(attempt)}, {"error", error}});
}

// How one attempt ended.
struct AttemptEnd {
    NodeOutcome outcome = std::unexpected(std::string(msg::kNodeNotRun));
    bool aborted = false;                // the executor dropped the node task
    std::optional<std::string> crashed;  // the operation threw: its text
};

AttemptEnd run_attempt(const NodeTask& t, const std::shared_ptr<const NodeType>& type,
                       const std::shared_ptr<const vx::Json>& inputs, std::stop_token abort) {
    // Progress of this attempt only: muted once the attempt is over or dropped.
    auto live = std::make_shared<std::atomic<bool>>(true);
    ProgressReporter reporter = [events = t.events, execution_id = t.execution_id,
                                 node = GraphNode{t.node.id, t.node.type, {}, true, {}, 0, {}}, live,
                                 abort](std::string_view message, std::optional<float> progress) {
        if (!events || !live->load() || abort.stop_requested()) return;
        event_log_write(*events, new_run_event(execution_id, node, records::run_event_kind::node_log,
                                               message, progress));
    };
    auto task = vx::spawn("flow-node-op", [runner = t.runner, type, inputs, cancel = t.cancel,
                                           reporter](std::stop_token stop) -> NodeOutcome {
        NodeContext ctx{cancel, stop, reporter};
        return runner->dispatch(*type, *inputs, ctx);
    });

    AttemptEnd end;
    const auto timeout_at = t.node.timeout_ms
                                ? vx::deadline_after(std::chrono::milliseconds(*t.node.timeout_ms))
                                : vx::no_deadline;
    std::optional<std::string> stopped_with;  // the failure text when the attempt was stopped
    bool timed_out = false;
    for (;;) {
        auto slice = std::min(timeout_at, vx::deadline_after(t.timings.cancel_poll));
        if (task.wait_for(slice, abort)) break;
        if (abort.stop_requested()) {
            live->store(false);
            task.request_stop();
            end.aborted = true;
            return end;
        }
        timed_out = Clock::now() >= timeout_at;
        bool cancelled = t.cancel && t.cancel->load();
        if (!timed_out && !cancelled) continue;
        stopped_with = timed_out ? fmt::format(msg::kAttemptTimedOut, *t.node.timeout_ms)
                                 : std::string(msg::kCancelled);
        task.request_stop();
        if (!task.wait_for(vx::deadline_after(t.timings.stop_grace), abort)) {
            live->store(false);
            if (abort.stop_requested()) {
                end.aborted = true;
                return end;
            }
            warn(msg::kLogAttemptAbandoned, t.node, 0, *stopped_with);
            end.outcome = std::unexpected(*stopped_with);
            return end;
        }
        break;
    }
    live->store(false);
    auto result = task.get();
    if (!result) {
        end.crashed = std::move(result.error());
    } else if (timed_out) {
        // A time-out fails the attempt whatever the stopped operation returned.
        end.outcome = std::unexpected(*stopped_with);
    } else {
        end.outcome = std::move(*result);
    }
    return end;
}

}  // namespace

NodeResult node_result(const GraphNode& node, NodeStatus status) {
    NodeResult r;
    r.node_id = node.id;
    r.node_type = node.type;
    r.status = status;
    return r;
}

RunEvent new_run_event(std::string_view execution_id, const GraphNode& node, std::string_view kind,
                       std::string_view message, std::optional<float> progress,
                       std::optional<vx::OrderedMap<vx::Json>> outputs) {
    RunEvent e;
    e.t_ms = records::unix_millis(std::chrono::system_clock::now());
    e.execution_id = std::string(execution_id);
    e.node_id = node.id;
    e.node_type = node.type;
    e.kind = std::string(kind);
    e.message = std::string(message);
    e.progress = progress;
    e.outputs = std::move(outputs);
    return e;
}

vx::OrderedMap<vx::Json> json_to_output_map(const vx::Json& object) {
    vx::OrderedMap<vx::Json> map;
    if (!object.is_object()) return map;
    map.reserve(object.size());
    for (const auto& [k, v] : object.items()) map.insert_or_assign(k, v);
    return map;
}

vx::Json output_map_to_json(const vx::OrderedMap<vx::Json>& map) {
    vx::Json object = vx::Json::object();
    for (const auto& [k, v] : map) object[k] = v;
    return object;
}

std::expected<vx::Json, std::string> collect_node_inputs(const records::Graph& graph, const GraphNode& node,
                                                         const NodeType& type, const StoredOutputs& stored) {
    vx::Json inputs = output_map_to_json(node.params);
    for (const auto& port : type.inputs) {
        const records::Edge* edge = nullptr;
        for (const auto& e : graph.edges)
            if (e.to == node.id && e.to_port == port.name) {
                edge = &e;
                break;
            }
        if (!edge) continue;
        auto from = stored.find(edge->from);
        if (from == stored.end())
            return std::unexpected(fmt::format(msg::kUpstreamNotProduced, edge->from, port.label));
        auto value = from->second.is_object() ? from->second.find(edge->from_port) : from->second.end();
        if (value != from->second.end()) {
            inputs[port.name] = *value;
        } else if (port.required) {
            return std::unexpected(
                fmt::format(msg::kUpstreamPortMissing, edge->from, edge->from_port));
        }
    }
    return inputs;
}

std::expected<NodeResult, std::string> run_node(NodeTask t, std::stop_token abort) {
    const auto start = Clock::now();
    auto event = [&](std::string_view kind, std::string_view message,
                     std::optional<vx::OrderedMap<vx::Json>> outputs = std::nullopt) {
        if (!t.events || abort.stop_requested()) return;
        event_log_write(*t.events, new_run_event(t.execution_id, t.node, kind, message, std::nullopt,
                                                 std::move(outputs)));
    };
    auto cancelled = [&] { return t.cancel && t.cancel->load(); };
    namespace kind = records::run_event_kind;

    if (cancelled()) {
        event(kind::node_skipped, msg::kCancelled);
        return node_result(t.node, NodeStatus::cancelled);
    }

    std::string fingerprint;
    if (t.model_fingerprint)
        if (auto text = t.model_fingerprint(t.node_type, t.inputs)) fingerprint = std::move(*text);
    const uint64_t key = node_cache_key(t.node_type.key, t.inputs, fingerprint);
    const bool cacheable = t.use_cache && node_is_cacheable(t.node_type, t.inputs);

    if (cacheable && !t.refresh) {
        if (auto hit = node_cache_lookup(t.cache_dir, key); hit && cache_storable(*hit)) {
            auto r = node_result(t.node, NodeStatus::cached);
            r.outputs = json_to_output_map(*hit);
            r.elapsed_ms = elapsed_ms_since(start);
            r.cached = true;
            event(kind::node_succeeded, records::run_event_text::cache_hit, r.outputs);
            return r;
        }
    }

    const auto type = std::make_shared<const NodeType>(t.node_type);
    const auto inputs = std::make_shared<const vx::Json>(t.inputs);
    const bool on_gpu = t.node.device.value_or(t.node_type.device) == records::NodeDevice::gpu;
    const uint32_t n = t.node.retries + 1;
    std::string last_error(msg::kNodeNotRun);

    for (uint32_t i = 1; i <= n; ++i) {
        if (cancelled()) {
            auto r = node_result(t.node, NodeStatus::cancelled);
            r.error = std::string(msg::kCancelled);
            r.attempts = i - 1;
            r.elapsed_ms = elapsed_ms_since(start);
            return r;
        }
        event(kind::node_started, records::node_attempt_message(i, n));

        AttemptEnd end;
        {
            auto permits = t.gpu_permits;  // keeps the semaphore alive while its permit is held
            vx::Permit permit;
            if (on_gpu && permits) {
                auto got = permits->acquire(vx::no_deadline, abort);
                if (!got) return node_result(t.node, NodeStatus::cancelled);  // dropped while waiting
                permit = std::move(*got);
            }
            end = run_attempt(t, type, inputs, abort);
        }
        if (end.crashed) return std::unexpected(std::move(*end.crashed));
        if (end.aborted || abort.stop_requested()) return node_result(t.node, NodeStatus::cancelled);

        if (!end.outcome) {
            if (cancelled()) {
                auto r = node_result(t.node, NodeStatus::cancelled);
                r.error = std::string(msg::kCancelled);
                r.attempts = i;
                r.elapsed_ms = elapsed_ms_since(start);
                event(kind::node_skipped, msg::kCancelled);
                return r;
            }
            warn(msg::kLogAttemptFailed, t.node, i, end.outcome.error());
            last_error = std::move(end.outcome.error());
            continue;
        }

        vx::Json outputs = end.outcome->is_object() ? std::move(*end.outcome) : vx::Json::object();
        if (auto label = missing_required_output(t.node_type, outputs)) {
            last_error = fmt::format(msg::kRequiredOutputMissing, t.node_type.title, *label);
            warn(msg::kLogRequiredOutputMissing, t.node, i, last_error);
            continue;
        }
        if (cacheable && cache_storable(outputs)) node_cache_store(t.cache_dir, key, outputs);
        auto r = node_result(t.node, NodeStatus::succeeded);
        r.outputs = json_to_output_map(outputs);
        r.attempts = i;
        r.elapsed_ms = elapsed_ms_since(start);
        event(kind::node_succeeded, records::run_event_text::node_done, r.outputs);
        return r;
    }

    auto r = node_result(t.node, NodeStatus::failed);
    r.error = last_error;
    r.attempts = n;
    r.elapsed_ms = elapsed_ms_since(start);
    event(kind::node_failed, last_error);
    return r;
}

}  // namespace vx::exec
