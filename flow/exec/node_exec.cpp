// Node execution: input objects, the cancel checks, the cache, the attempts
// and the required-output check of one node, and the cancel watches. An
// attempt the runner does not run inline is its own pool task, so that its
// driver keeps watching the time-out and the cancel while the operation
// blocks; a time-out or cancel is a stop request on the attempt followed by a
// bounded wait, so a returning operation has released its locks before the
// next try.
#include "vx/exec/node_exec.h"

#include "vx/clock.h"
#include "vx/exec/exec_messages.h"
#include "vx/exec/node_cache.h"
#include "vx/log.h"
#include "vx/task.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace vx::exec {

using records::GraphNode;
using records::NodeResult;
using records::NodeStatus;
using records::NodeType;
using records::RunEvent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "vexlume::flow";

// The guard keeps a start later than now from giving a negative count, which the cast would turn
// into a huge unsigned value. Parts of a millisecond are dropped, so 150.9 ms reads as 150.
uint64_t elapsed_ms_since(Clock::time_point start) {
    auto now = Clock::now();
    if (now < start) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Decodes one UTF-8 code point at s[i] (advancing i); invalid bytes read as
// themselves so that they never count as white space.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length; 0 marks a byte that cannot lead one,
    // such as 0x80.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    // A byte that cannot lead, or a sequence cut off by the end of the text, advances i by one and
    // gives 0xfffd, which is_white_space rejects.
    if (len <= 1 || i + len > s.size()) {
        ++i;
        return len == 1 ? b : 0xfffd;
    }
    // The mask keeps the payload bits of the lead byte, and each later byte adds six. For E3 80
    // 80, len is 3 and E3 & 0x0f is 3; two shifts by six with zero payloads give 0x3000, the
    // ideographic space.
    char32_t cp = b & (0xff >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    return cp;
}

// The set is Unicode's White_Space property, so the zero-width space 0x200b is not in it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// An empty text is blank. The loop has no step of its own because next_code_point moves i on by at
// least one byte.
bool blank_text(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (!is_white_space(next_code_point(s, i))) return false;
    return true;
}

// The label of the first required output port that was not produced.
std::optional<std::string> missing_required_output(const NodeType& type, const vx::Json& outputs) {
    // Ports are checked in the order the type declares them, so with several missing the first
    // declared one is named.
    for (const auto& port : type.outputs) {
        if (!port.required) continue;
        auto it = outputs.find(port.name);
        // Null and blank text count as not produced, while 0, false and an empty array count as
        // produced.
        bool produced = it != outputs.end() && !it->is_null() &&
                        !(it->is_string() && blank_text(it->get_ref<const std::string&>()));
        if (!produced) return port.label;
    }
    return std::nullopt;
}

// Used on both sides of the cache: settle stores only such outputs, and begin treats a stored
// entry that fails this test as a miss.
bool cache_storable(const vx::Json& outputs) {
    if (outputs.empty()) return false;
    for (const auto& v : outputs)
        if (v.is_null()) return false;
    return true;
}

void warn(std::string_view message, const GraphNode& node, uint32_t attempt, const std::string& error) {
    // Checked first so that a disabled level costs no string building for the fields.
    if (!vx::log::enabled(vx::log::Level::Warn, kLogTarget)) return;
    vx::log::write(vx::log::Level::Warn, kLogTarget, message,
                   {{"node", node.id}, {"attempt", std::to_string(attempt)}, {"error", error}});
}

// The process-wide list of cancel watches: few runs at a time.
struct CancelWatches {
    std::mutex mu;
    // Entries are keyed by the address of the flag. Each CancelWatch holds the shared flag for as
    // long as its entry is listed, so the address cannot be reused by another flag meanwhile. One
    // flag may have several entries.
    std::vector<std::pair<const std::atomic<bool>*, std::stop_source>> list;
};
CancelWatches& cancel_watches() {
    static CancelWatches w;
    return w;
}

}  // namespace

NodeResult node_result(const GraphNode& node, NodeStatus status) {
    NodeResult r;
    r.node_id = node.id;
    r.node_type = node.type;
    r.status = status;
    return r;
}

// The time stamp comes from the system clock so that it can be read as a date; durations are
// measured with the steady clock instead.
RunEvent new_run_event(std::string_view execution_id, const GraphNode& node, std::string_view kind,
                       std::string_view message, std::optional<float> progress,
                       std::optional<vx::OrderedMap<vx::Json>> outputs) {
    RunEvent e;
    e.t_ms = records::unix_millis(vx::real_clock().system_now());
    e.execution_id = std::string(execution_id);
    e.node_id = node.id;
    e.node_type = node.type;
    e.kind = std::string(kind);
    e.message = std::string(message);
    e.progress = progress;
    e.outputs = std::move(outputs);
    return e;
}

vx::OrderedMap<vx::Json> json_to_output_map(vx::Json object) {
    vx::OrderedMap<vx::Json> map;
    // Anything but an object gives an empty map. The object is taken by value, so its values can
    // be moved out rather than copied.
    if (!object.is_object()) return map;
    auto& members = object.get_ref<vx::Json::object_t&>();
    map.reserve(members.size());
    for (auto& [k, v] : members) map.insert_or_assign(k, std::move(v));
    return map;
}

vx::Json output_map_to_json(const vx::OrderedMap<vx::Json>& map) {
    vx::Json object = vx::Json::object();
    for (const auto& [k, v] : map) object[k] = v;
    return object;
}

// The lists hold pointers into graph.edges, so the graph must outlive the result and its edges
// must not be changed. Edges into one node keep their order in the graph.
IncomingEdges incoming_edges(const records::Graph& graph) {
    IncomingEdges out;
    out.reserve(graph.nodes.size());
    for (const auto& e : graph.edges) out[e.to].push_back(&e);
    return out;
}

std::expected<vx::Json, std::string> collect_node_inputs(const IncomingEdges& incoming, const GraphNode& node,
                                                         const NodeType& type, const StoredOutputs& stored) {
    // The params are the base and a wired value replaces the param of the same name. A node with
    // no incoming edge gets its params alone.
    vx::Json inputs = output_map_to_json(node.params);
    const auto into = incoming.find(node.id);
    if (into == incoming.end()) return inputs;
    for (const auto& port : type.inputs) {
        const records::Edge* edge = nullptr;
        // If several edges lead to one port, the first in graph order wins.
        for (const records::Edge* e : into->second)
            if (e->to_port == port.name) {
                edge = e;
                break;
            }
        // An unwired port is no error here even when it is required: a param may supply it, or the
        // operation must cope without it.
        if (!edge) continue;
        auto from = stored.find(edge->from);
        // An upstream node with no stored outputs fails the node even for an optional port; only a
        // single absent output is tolerated for those, below.
        if (from == stored.end())
            return std::unexpected(fmt::format(msg::kUpstreamNotProduced, edge->from, port.label));
        if (const vx::Json* value = from->second->get(edge->from_port)) {
            inputs[port.name] = *value;
        } else if (port.required) {
            return std::unexpected(
                fmt::format(msg::kUpstreamPortMissing, edge->from, edge->from_port));
        }
    }
    return inputs;
}

void request_cancel(const CancelFlag& flag) {
    if (!flag) return;
    // The flag is stored before the list is read. In the other order a watch could be added after
    // the scan and still read false, and its stop would be lost.
    flag->store(true);
    // The matching sources are copied out and stopped after the lock is released, because
    // request_stop runs stop callbacks on this thread and one that creates or destroys a
    // CancelWatch would deadlock on the mutex. A copy shares its stop state with the original.
    std::vector<std::stop_source> hit;
    {
        auto& w = cancel_watches();
        std::lock_guard lock(w.mu);
        for (const auto& [watched, stop] : w.list)
            if (watched == flag.get()) hit.push_back(stop);
    }
    for (auto& stop : hit) stop.request_stop();
}

CancelWatch::CancelWatch(CancelFlag flag, std::stop_source stop) : flag_(std::move(flag)), stop_(std::move(stop)) {
    if (!flag_) return;
    {
        auto& w = cancel_watches();
        std::lock_guard lock(w.mu);
        w.list.emplace_back(flag_.get(), stop_);
    }
    // After the entry is in: a request_cancel either sees it or stored first.
    if (flag_->load()) stop_.request_stop();
}

CancelWatch::~CancelWatch() {
    if (!flag_) return;
    auto& w = cancel_watches();
    std::lock_guard lock(w.mu);
    // Equality of stop sources means the same stop state, so watches on one flag with different
    // stops remove their own entries. The break is needed because erase invalidates the iterator.
    for (auto it = w.list.begin(); it != w.list.end(); ++it)
        if (it->first == flag_.get() && it->second == stop_) {
            w.list.erase(it);
            break;
        }
}

// The initial text stands until settle records the error of a failed attempt.
NodeRun::NodeRun(NodeTask task) : task_(std::move(task)), last_error_(msg::kNodeNotRun) {}

void NodeRun::event(std::string_view kind, std::string_view message, vx::OrderedMap<vx::Json>* outputs) const {
    if (!task_.events) return;
    // The outputs are lent to the event and taken back once it is written.
    auto e = new_run_event(task_.execution_id, task_.node, kind, message, std::nullopt,
                           outputs ? std::optional(std::move(*outputs)) : std::nullopt);
    event_log_write(*task_.events, e);
    // Lending by move avoids copying large outputs. The event holds outputs exactly when a pointer
    // was given, so the dereference is valid.
    if (outputs) *outputs = std::move(*e.outputs);
}

NodeResult NodeRun::finished(NodeStatus status, uint32_t attempts) const {
    auto r = node_result(task_.node, status);
    r.attempts = attempts;
    // Counted from begin, so the time covers earlier attempts and the waits between them.
    r.elapsed_ms = elapsed_ms_since(start_);
    return r;
}

// Runs once before the attempts and sets the start time, key and flags that the later steps read.
// A returned End closes the node without an attempt; nullopt means go on with open_attempt.
std::optional<NodeRun::End> NodeRun::begin() {
    namespace kind = records::run_event_kind;
    start_ = Clock::now();
    if (cancelled()) {
        event(kind::node_skipped, msg::kCancelled);
        // Built without finished, so no attempts, elapsed time or error text are filled in for a
        // node that did not begin.
        return node_result(task_.node, NodeStatus::cancelled);
    }
    // Before the cache too: a stored result of refused inputs is theirs as well.
    if (auto refused = task_.runner->refuse(task_.node_type, task_.inputs)) {
        auto r = finished(NodeStatus::failed, 0);
        r.error = *refused;
        event(kind::node_failed, *refused);
        return r;
    }
    // Stays empty when no fingerprint function is set or it has nothing to say; the key is then
    // made from type and inputs alone.
    std::string fingerprint;
    if (task_.model_fingerprint)
        if (auto text = task_.model_fingerprint(task_.node_type, task_.inputs)) fingerprint = std::move(*text);
    key_ = node_cache_key(task_.node_type.key, task_.inputs, fingerprint);
    // This one flag governs both reading here and storing in settle. A refresh skips only the
    // reading, so the new result replaces the old entry.
    cacheable_ = task_.use_cache && node_is_cacheable(task_.node_type, task_.inputs);
    if (cacheable_ && !task_.refresh) {
        if (auto hit = task_.cache.lookup(key_); hit && cache_storable(*hit)) {
            auto r = finished(NodeStatus::cached, 0);
            r.outputs = json_to_output_map(std::move(*hit));
            r.cached = true;
            event(kind::node_succeeded, records::run_event_text::cache_hit, &r.outputs);
            return r;
        }
    }
    // The node's own device, when set, wins over the device of its type.
    on_gpu_ = task_.node.device.value_or(task_.node_type.device) == records::NodeDevice::gpu;
    inline_ = task_.runner->runs_inline(task_.node_type);
    return std::nullopt;
}

std::optional<NodeRun::End> NodeRun::open_attempt() {
    // With retries 2, n is 3: calls with attempts_ at 0, 1 and 2 open attempts 1 to 3, and a
    // fourth call finds 3 and fails the node with the last error.
    const uint32_t n = task_.node.retries + 1;
    if (attempts_ == n) {
        auto r = finished(NodeStatus::failed, n);
        r.error = last_error_;
        event(records::run_event_kind::node_failed, last_error_);
        return r;
    }
    ++attempts_;
    if (cancelled()) {
        // The attempt was counted just above but did not start, so it is taken off again.
        auto r = finished(NodeStatus::cancelled, attempts_ - 1);
        r.error = std::string(msg::kCancelled);
        return r;
    }
    event(records::run_event_kind::node_started, records::node_attempt_message(attempts_, n));
    return std::nullopt;
}

std::optional<NodeRun::End> NodeRun::run_inline() {
    // Capturing this is enough here because dispatch blocks this call; launch copies what its
    // reporter needs instead.
    ProgressReporter reporter = [this](std::string_view message, std::optional<float> progress) {
        if (task_.events)
            event_log_write(*task_.events, new_run_event(task_.execution_id, task_.node,
                                                         records::run_event_kind::node_log, message, progress));
    };
    // The stop token is empty, so an inline operation learns of a cancel only through the flag.
    const NodeContext ctx{task_.cancel, {}, std::move(reporter)};
    const auto begun = Clock::now();
    NodeOutcome outcome = std::unexpected(std::string(msg::kNodeNotRun));
    try {
        outcome = task_.runner->dispatch(task_.node_type, task_.inputs, ctx);
    } catch (...) {
        // An exception is not a failed attempt: it becomes the error of the End, with no retry.
        return End(std::unexpected(vx::detail::abnormal_end("flow-node-op", std::current_exception())));
    }
    // Nothing interrupts inline work, so lateness is judged afterwards and discards even a good
    // outcome. With a limit of 150, a measured 150 passes and 151 fails.
    if (task_.node.timeout_ms && elapsed_ms_since(begun) > *task_.node.timeout_ms)
        outcome = std::unexpected(fmt::format(msg::kAttemptTimedOut, *task_.node.timeout_ms));
    return settle(std::move(outcome));
}

void NodeRun::launch(std::shared_ptr<AttemptChannel> done, size_t index) {
    // The task gets shared copies because an abandoned attempt can outlive this object. They are
    // made at the first launch and reused by the retries.
    if (!shared_type_) {
        shared_type_ = std::make_shared<const NodeType>(task_.node_type);
        shared_inputs_ = std::make_shared<const vx::Json>(task_.inputs);
    }
    // Progress of this attempt only: muted once the attempt is over.
    auto live = std::make_shared<std::atomic<bool>>(true);
    // The reduced node carries only id and type, which is what new_run_event reads.
    ProgressReporter reporter = [events = task_.events, execution_id = std::string(task_.execution_id),
                                 node = GraphNode{task_.node.id, task_.node.type, {}, true, {}, 0, {}},
                                 live](std::string_view message, std::optional<float> progress) {
        if (!events || !live->load()) return;
        event_log_write(*events, new_run_event(execution_id, node, records::run_event_kind::node_log, message,
                                               progress));
    };
    // Sent on the way out of the operation, however it ends (the task is
    // marked done just after: the driver's wait for it is short).
    struct Notice {
        std::shared_ptr<AttemptChannel> done;
        AttemptDone what;
        ~Notice() { (void)done->try_send(what); }
    };
    Launched l;
    l.live = live;
    l.task = vx::spawn("flow-node-op", [runner = task_.runner, type = shared_type_, inputs = shared_inputs_,
                                        cancel = task_.cancel, reporter = std::move(reporter), done = std::move(done),
                                        what = AttemptDone{index, attempts_}](std::stop_token stop) -> NodeOutcome {
        // Declared first so that it is destroyed last, after the outcome is built and the context
        // is gone, and also when dispatch throws.
        Notice notice{done, what};
        const NodeContext ctx{cancel, std::move(stop), reporter};
        return runner->dispatch(*type, *inputs, ctx);
    });
    if (task_.node.timeout_ms) l.timeout_at = vx::deadline_after(std::chrono::milliseconds(*task_.node.timeout_ms));
    launched_ = std::move(l);
    // Catches a cancel that came since open_attempt. It must follow the assignment to launched_,
    // since stop does nothing without a launched attempt.
    if (cancelled()) stop(std::string(msg::kCancelled));
}

vx::Deadline NodeRun::deadline() const {
    if (!launched_) return vx::no_deadline;
    // The next moment at which attempt_over has something to decide: the end of the grace once a
    // stop was asked, else the time-out.
    return launched_->stopped_with ? launched_->grace_until : launched_->timeout_at;
}

void NodeRun::stop(std::string why) {
    // The first reason wins, so a cancel after a time-out neither changes the error nor extends
    // the grace.
    if (!launched_ || launched_->stopped_with) return;
    launched_->stopped_with = std::move(why);
    launched_->grace_until = vx::deadline_after(task_.timings.stop_grace);
    launched_->task.request_stop();
}

bool NodeRun::attempt_over(bool notified) {
    if (!launched_) return false;
    Launched& l = *launched_;
    if (notified) l.task.wait();
    // Readiness is checked before the clock, so an attempt that ended before its time-out was
    // noticed counts with its own outcome.
    if (l.task.ready()) return true;
    const auto now = Clock::now();
    // With a time-out of 150 ms and a grace of 2 s, an operation that ignores its stop is given up
    // about 2150 ms after launch.
    if (l.stopped_with) {
        if (now < l.grace_until) return false;
        warn(msg::kLogAttemptAbandoned, task_.node, 0, *l.stopped_with);
        return true;
    }
    if (now >= l.timeout_at) {
        stop(fmt::format(msg::kAttemptTimedOut, *task_.node.timeout_ms));
        // Set only here, so that settle_attempt can tell a time-out from a cancel. The attempt is
        // not over yet: later calls wait for it within the grace.
        launched_->timed_out = true;
    }
    return false;
}

// Call only after attempt_over returned true: it needs a launched attempt, and an unfinished one
// must have a stop reason.
std::optional<NodeRun::End> NodeRun::settle_attempt() {
    Launched l = std::move(*launched_);
    launched_.reset();
    // Mutes the progress of an abandoned operation, which would otherwise go on logging during the
    // next attempt.
    l.live->store(false);
    if (!l.task.ready()) return settle(std::unexpected(*l.stopped_with));  // abandoned: runs on detached
    auto result = l.task.get();
    // The outer error means that the task itself ended abnormally, so it is passed up as an error
    // and not retried.
    if (!result) return End(std::unexpected(std::move(result.error())));
    // A time-out fails the attempt whatever the stopped operation returned.
    if (l.timed_out) return settle(std::unexpected(*l.stopped_with));
    return settle(std::move(*result));
}

// Judges one attempt: nullopt means that it failed and open_attempt decides on a retry, while an
// End closes the node.
std::optional<NodeRun::End> NodeRun::settle(NodeOutcome outcome) {
    namespace kind = records::run_event_kind;
    if (!outcome) {
        // A failure during a cancel is taken as its effect and ends the node as cancelled,
        // whatever retries are left. Outputs that arrive despite a cancel are still accepted.
        if (cancelled()) {
            auto r = finished(NodeStatus::cancelled, attempts_);
            r.error = std::string(msg::kCancelled);
            event(kind::node_skipped, msg::kCancelled);
            return r;
        }
        warn(msg::kLogAttemptFailed, task_.node, attempts_, outcome.error());
        last_error_ = std::move(outcome.error());
        return std::nullopt;
    }
    // An outcome that is not an object counts as no outputs, so it fails only if the type has a
    // required output.
    vx::Json outputs = outcome->is_object() ? std::move(*outcome) : vx::Json::object();
    if (auto label = missing_required_output(task_.node_type, outputs)) {
        last_error_ = fmt::format(msg::kRequiredOutputMissing, task_.node_type.title, *label);
        warn(msg::kLogRequiredOutputMissing, task_.node, attempts_, last_error_);
        return std::nullopt;
    }
    // Stored after the required-output check, so a failed attempt leaves no entry, and before the
    // outputs are moved into the result.
    if (cacheable_ && cache_storable(outputs)) task_.cache.store(key_, outputs);
    auto r = finished(NodeStatus::succeeded, attempts_);
    r.outputs = json_to_output_map(std::move(outputs));
    event(kind::node_succeeded, records::run_event_text::node_done, &r.outputs);
    return r;
}

}  // namespace vx::exec
