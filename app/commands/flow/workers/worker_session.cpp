// Worker sessions and session control. Threads stand in for the async locks:
// the session lock and the start lock are timed mutexes waited for in short
// steps, so a cancel or a node stop is noticed while queuing. A worker that
// is mid-job when its task is abandoned cannot be trusted with the next job
// (its late reply would be read as the answer), so it is killed, not reused.
#include "vx/flow/workers/worker_session.h"

#include "vx/flow/workers/workers_messages.h"
#include "vx/log.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace vx::app::flow {

namespace {

constexpr std::string_view kLog = "vexlume::flow::session";
constexpr auto kWriteLimit = std::chrono::seconds(30);
// A reply line longer than this is no reply: the worker is ended.
constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

template <class... A>
std::string text(fmt::format_string<A...> tpl, A&&... a) {
    return fmt::format(tpl, std::forward<A>(a)...);
}

std::string command_text(const WorkerSpec& spec) {
    std::string cmd = spec.program.string();
    for (const auto& a : spec.args) cmd += " " + a;
    return cmd;
}

// Waits for a timed mutex in cancel_poll steps; false when `give_up` says so first.
template <class GiveUp>
bool lock_or_give_up(std::timed_mutex& mu, GiveUp give_up) {
    for (;;) {
        if (mu.try_lock_for(worker_timings().cancel_poll)) return true;
        if (give_up()) return false;
    }
}

// Removes `worker` from both tables when the entry is `session` (or any
// entry, when session is null); returns the removed session.
std::shared_ptr<WorkerSession> take_session(RunContext& run, std::string_view worker,
                                            const WorkerSession* only = nullptr) {
    std::shared_ptr<WorkerSession> taken;
    {
        std::lock_guard lock(run.sessions_mu);
        auto it = run.sessions.find(worker);
        if (it == run.sessions.end() || (only && it->second.get() != only)) return nullptr;
        taken = std::move(it->second);
        run.sessions.erase(it);
    }
    {
        std::lock_guard lock(run.gpu_keys_mu);
        if (auto it = run.gpu_session_keys.find(worker); it != run.gpu_session_keys.end())
            run.gpu_session_keys.erase(it);
    }
    return taken;
}

// The common step of every stop: wait for the task in progress, shut the
// worker down, release its process (and with it the GPU gate).
void stop_one(const std::shared_ptr<WorkerSession>& session) {
    if (!session) return;
    std::lock_guard lock(session->lock());
    if (!session->has_process()) return;
    shutdown_session(session->process());
    session->discard();
}

// What one stdout line of a task means.
enum class LineKind { Skip, Final, Error };
struct Classified {
    LineKind kind = LineKind::Skip;
    vx::Json value;
    std::string message;
};

Classified classify_line(std::string_view raw) {
    Classified c;
    auto parsed = reply_object(raw);
    if (!parsed) return c;
    const vx::Json& obj = *parsed;
    if (auto it = obj.find("status"); it != obj.end() && it->is_string() && it->get<std::string>() == "error") {
        c.kind = LineKind::Error;
        auto m = obj.find("message");
        c.message = m != obj.end() && m->is_string() ? m->get<std::string>() : std::string(msg::kUnknownError);
        return c;
    }
    bool final = false;
    if (auto it = obj.find("output"); it != obj.end() && !it->is_null()) final = true;
    if (auto it = obj.find("outputs"); !final && it != obj.end() && it->is_array() && !it->empty()) final = true;
    if (final) {
        c.kind = LineKind::Final;
        c.value = std::move(*parsed);
    }
    return c;
}

// The session registered under `worker`, if any.
std::shared_ptr<WorkerSession> registered_session(RunContext& run, std::string_view worker) {
    std::lock_guard lock(run.sessions_mu);
    auto it = run.sessions.find(worker);
    return it == run.sessions.end() ? nullptr : it->second;
}

// The value of `name` in the pairs (the last pair wins, as in the child's environment).
std::optional<std::string_view> env_value(const EnvPairs& env, std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& [n, v] : env)
        if (n == name) found = v;
    return found;
}

}  // namespace

bool WorkerSession::matches(const std::optional<std::string>& init_line, const EnvPairs& env,
                            const std::vector<std::string>& names) const {
    if (init_line != init_line_) return false;
    auto same = [&](std::string_view n) { return env_value(env_, n) == env_value(env, n); };
    if (!names.empty()) return std::ranges::all_of(names, same);
    return std::ranges::all_of(env_, [&](const auto& p) { return same(p.first); }) &&
           std::ranges::all_of(env, [&](const auto& p) { return same(p.first); });
}

// ---- the worker process ----

WorkerProcess::WorkerProcess(std::string name_, Process child_, fs::path log_path_, SharedPids pids_,
                             std::shared_ptr<ServiceDir> services_, std::optional<GpuGuard> gpu_)
    : name(std::move(name_)),
      child(std::move(child_)),
      log_path(log_path_),
      log(std::move(log_path_)),
      pids(std::move(pids_)),
      services(std::move(services_)),
      gpu(std::move(gpu_)) {
    if (child.pid() > 0) {
        pid = static_cast<uint32_t>(child.pid());
        if (pids) pids->insert(*pid);
    }
}

// The GPU gate is released only once the process (and its group) is gone.
WorkerProcess::~WorkerProcess() {
    auto taken = std::exchange(pid, std::nullopt);
    if (taken && pids) pids->erase(*taken);
    if (services) service_dir_remove(*services, name, taken);
    child.kill_tree();
    child = Process();
    gpu.reset();
}

std::expected<void, std::string> send_line(WorkerProcess& process, std::string_view line) {
    auto r = process.child.write_line(line, deadline_after(kWriteLimit));
    if (!r) return std::unexpected(text(msg::kWriteFailed, process.name, r.error()));
    return {};
}

void shutdown_session(WorkerProcess& p) {
    (void)send_line(p, msg::kShutdownLine);
    p.child.close_stdin();
    // Whatever it still prints is read to the end (so it never blocks on a
    // full pipe) and logged, up to the bounded wait.
    const auto wait = worker_timings().shutdown_wait;
    const Deadline until = deadline_after(wait);
    for (;;) {
        auto line = p.child.read_line(until);
        if (!line) break;
        VX_INFO(kLog, msg::kStrayLine, p.name, utf8::lossy(*line));
    }
    if (!p.child.wait(until)) {
        VX_WARN(kLog, msg::kShutdownKilled, p.name,
                std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    }
    p.child.kill_tree();  // the rest of its group, and the child if it never left
    auto taken = std::exchange(p.pid, std::nullopt);
    if (taken && p.pids) p.pids->erase(*taken);
    if (p.services) service_dir_remove(*p.services, p.name, taken);
}

// ---- starting ----

std::expected<std::shared_ptr<WorkerSession>, std::string> get_or_start_session(
    RunContext& run, std::string_view worker, const std::optional<vx::Json>& init, const EnvPairs& env, bool gpu,
    std::stop_token stop, const std::vector<std::string>& match_env) {
    const std::optional<std::string> init_line = init ? std::optional(vx::json::write(*init)) : std::nullopt;
    if (auto s = registered_session(run, worker); s && s->matches(init_line, env, match_env)) return s;
    if (!lock_or_give_up(run.session_start_lock, [&] { return stop.stop_requested(); }))
        return std::unexpected(text(msg::kCancelled, worker));
    std::unique_lock start_lock(run.session_start_lock, std::adopt_lock);
    if (auto s = registered_session(run, worker)) {
        if (s->matches(init_line, env, match_env)) return s;
        // Started for another init or environment: the job needs a process of its own.
        VX_INFO(kLog, msg::kSessionChanged, worker);
        stop_one(take_session(run, worker, s.get()));
    }

    std::optional<GpuGuard> guard;
    if (gpu) {
        stop_all_sessions(run, worker);
        auto g = acquire_gpu_gate(run.gpu, std::string(worker), stop);
        if (!g) return std::unexpected(g.error());
        guard.emplace(std::move(*g));
    }
    const WorkerSpec spec = resolve_worker_exe(run, worker);
    auto log = node_log_path(run, worker);
    if (!log) return std::unexpected(log.error());

    ProcessOptions o;
    o.argv.push_back(spec.program.string());
    o.argv.insert(o.argv.end(), spec.args.begin(), spec.args.end());
    o.cwd = spec.folder ? *spec.folder : run.data_home;
    o.stdin_mode = StdinMode::Pipe;
    o.stdout_to = Output::pipe();
    o.stderr_to = Output::file(*log);
    o.max_line = kMaxLineBytes;
    for (const auto& [name, value] : env) o.extra_env.push_back(name + "=" + value);
    auto child = Process::start(std::move(o));
    if (!child) return std::unexpected(text(msg::kSessionStartFailed, worker, child.error(), spec.program.string()));

    auto process = std::make_unique<WorkerProcess>(std::string(worker), std::move(*child), *log, run.pids,
                                                   run.services, std::move(guard));
    if (run.services) {
        LiveWorker live;
        live.worker = std::string(worker);
        live.execution_id = run.execution_id;
        live.cmd = command_text(spec);
        live.pid = process->pid;
        live.started_ms = unix_now_ms();
        live.gpu = gpu;
        service_dir_register(*run.services, std::move(live));
    }
    if (init_line) {
        if (auto sent = send_line(*process, *init_line); !sent) return std::unexpected(sent.error());
    }
    auto session = std::make_shared<WorkerSession>(std::move(process), init_line, env);
    {
        std::lock_guard lock(run.sessions_mu);
        run.sessions.insert_or_assign(std::string(worker), session);
    }
    if (gpu) {
        std::lock_guard lock(run.gpu_keys_mu);
        run.gpu_session_keys.insert(std::string(worker));
    }
    return session;
}

// ---- one task ----

std::expected<vx::Json, std::string> run_worker_task(RunContext& run, std::string_view worker, const vx::Json& task,
                                                     const std::optional<vx::Json>& init, const EnvPairs& env,
                                                     const exec::NodeContext& node, bool gpu,
                                                     const std::vector<std::string>& match_env) {
    const auto& t = worker_timings();
    const std::optional<std::string> init_line = init ? std::optional(vx::json::write(*init)) : std::nullopt;
    std::shared_ptr<WorkerSession> session;
    std::unique_lock<std::timed_mutex> held;
    // While this task queued for the session it may have been stopped,
    // discarded, or replaced by one started for another init: look again,
    // which finds or starts the matching one.
    for (;;) {
        auto s = get_or_start_session(run, worker, init, env, gpu, node.stop, match_env);
        if (!s) return std::unexpected(s.error());
        session = std::move(*s);
        if (!lock_or_give_up(session->lock(), [&] { return node.cancelled(); }))
            return std::unexpected(text(msg::kCancelled, worker));
        held = std::unique_lock(session->lock(), std::adopt_lock);
        if (session->has_process() && registered_session(run, worker) == session &&
            session->matches(init_line, env, match_env))
            break;
        held.unlock();
        if (!session->has_process()) take_session(run, worker, session.get());
    }
    WorkerProcess& p = session->process();

    // A failure with the worker still in step: stop the session gracefully.
    auto fail = [&](std::string why) -> std::expected<vx::Json, std::string> {
        held.unlock();
        stop_one(take_session(run, worker, session.get()));
        return std::unexpected(std::move(why));
    };
    // The worker is out of step (mid-job, or past the line cap): kill it now.
    auto kill_worker = [&](std::string why) -> std::expected<vx::Json, std::string> {
        take_session(run, worker, session.get());
        session->discard();
        held.unlock();
        return std::unexpected(std::move(why));
    };
    auto abandon = [&]() -> std::expected<vx::Json, std::string> {
        VX_WARN(kLog, msg::kOutOfStep, worker);
        return kill_worker(text(msg::kCancelled, worker));
    };

    if (auto sent = send_line(p, vx::json::write(task)); !sent) return fail(sent.error());
    auto next_poll = Steady::now();
    for (;;) {
        if (node.cancelled()) return abandon();
        if (Steady::now() >= next_poll) {
            report_log_lines(node, p.log.read_new_lines());
            next_poll = Steady::now() + t.log_poll;
        }
        auto line = p.child.read_line(std::min(next_poll, Steady::now() + t.cancel_poll), node.stop);
        if (!line) {
            if (line.error() == ReadError::Eof) {
                report_log_lines(node, p.log.read_new_lines());
                return fail(text(msg::kNoOutput, worker, log_tail(p.log_path)));
            }
            if (line.error() == ReadError::TooLong)
                return kill_worker(text(msg::kLineTooLong, worker, kMaxLineBytes >> 20, log_tail(p.log_path)));
            continue;  // a poll tick, or the stop seen at the top
        }
        if (!utf8::valid(*line)) {
            report_log_lines(node, p.log.read_new_lines());
            return fail(text(msg::kNoOutput, worker, log_tail(p.log_path)));
        }
        auto c = classify_line(*line);
        if (c.kind == LineKind::Error) return fail(text(msg::kWorkerError, worker, c.message, log_tail(p.log_path)));
        if (c.kind == LineKind::Final) return std::move(c.value);
    }
}

// ---- session control ----

void stop_session(RunContext& run, std::string_view worker) { stop_one(take_session(run, worker)); }

void stop_all_sessions(RunContext& run, std::string_view spare) {
    std::vector<std::string> names;
    {
        std::lock_guard lock(run.gpu_keys_mu);
        for (const auto& n : run.gpu_session_keys)
            if (n != spare) names.push_back(n);
    }
    for (const auto& n : names) stop_one(take_session(run, n));
}

void drain_sessions(RunContext& run) {
    std::vector<std::shared_ptr<WorkerSession>> all;
    {
        std::lock_guard lock(run.sessions_mu);
        {
            std::lock_guard keys(run.gpu_keys_mu);
            run.gpu_session_keys.clear();
        }
        for (auto& [name, s] : run.sessions) all.push_back(std::move(s));
        run.sessions.clear();
    }
    for (const auto& s : all) stop_one(s);
}

void free_gpu_for_training(RunContext& run) {
    drain_sessions(run);
    (void)run.kernel.unload_plugin("plugin-tts");
}

}  // namespace vx::app::flow
