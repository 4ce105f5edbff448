// Start-up with real processes: --help and --version, the single-instance
// guard between two real `vexlume` starts and the fresh link a second
// headless start gets, the default and the stored data home, the clean-up of
// stale workers, which kills only orphaned workers of this installation, the
// MCP endpoint of a headless start and its one clean-up of the output folder,
// and the bundled workers and sample plugin it brings into the data home.
// Each start gets its own HOME, XDG folders and data home.
#include "vx/shell/shell_messages.h"
#include "vx/shell/stale_workers.h"
#include "vx/kernel/data_home.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/paths.h"
#include "vx/proc_list.h"
#include "vx/process.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono;
using vx::testing::TestHome;

namespace {

struct Home : TestHome {
    fs::path app_log() const { return appdata() / "vexlume" / "logs" / "app.log"; }
};

// Our environment, with `drop` removed and `add` ("NAME=value") appended.
std::vector<std::string> env_with(std::vector<std::string> add, std::string_view drop = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (!drop.empty() && v.starts_with(std::string(drop) + "=")) continue;
        env.emplace_back(v);
    }
    for (auto& a : add) env.push_back(std::move(a));
    return env;
}

vx::Process start_vexlume(std::vector<std::string> env, bool hold) {
    vx::ProcessOptions o;
    // Headless, ending when stdin closes; a start that does not hold gets its
    // stdin closed at once, so it runs the start-up and ends.
    o.argv = {VX_VEXLUME_EXE, "--headless"};
    env.push_back("VEXLUME_HOLD_STDIN=1");
    o.env = std::move(env);
    o.stdin_mode = vx::StdinMode::Pipe;
    auto p = vx::Process::start(std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    if (p && !hold) p->close_stdin();
    return std::move(*p);
}

std::string read_all_lines(vx::Process& p) {
    std::string out;
    while (auto line = p.read_line(vx::testing::work_deadline())) out += *line + "\n";
    return out;
}

// Waits until `pid` runs `exe` ($! names the forked shell before it has exec'd).
void wait_exec(pid_t pid, const fs::path& exe) {
    EXPECT_TRUE(vx::testing::wait_until([&] {
        auto e = vx::read_user_process(pid);
        return e && e->exe == exe;
    })) << pid << " never ran " << exe;
}

// Starts `exe arg` in a session of its own through sh, which exits at once, so
// the program is orphaned (reparented to init or a subreaper) and outside the
// process group that our handle on sh kills; returns its pid.
pid_t start_orphan(const fs::path& exe, const std::string& arg) {
    vx::ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "setsid \"$0\" \"$1\" >/dev/null 2>&1 </dev/null & echo $!", exe.string(), arg};
    auto p = vx::Process::start(std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    auto line = p->read_line(vx::testing::work_deadline());
    EXPECT_TRUE(line);
    const pid_t pid = line ? static_cast<pid_t>(std::stol(*line)) : 0;
    // Until setsid has run the program, it is still in sh's group: wait for the exec.
    wait_exec(pid, exe);
    (void)p->wait(vx::testing::work_deadline());
    return pid;
}

fs::path copy_program(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
    return to;
}

// The output of a start that gave way: nothing, or one link line.
bool gave_way(const std::string& out) {
    return out.empty() || (out.starts_with("UI: http://127.0.0.1:") && std::count(out.begin(), out.end(), '\n') == 1);
}

bool alive(pid_t pid) {
    auto e = vx::read_user_process(pid);
    return e && !e->exe.empty();  // a zombie has no executable any more
}

bool gone(pid_t pid) {
    return vx::testing::wait_until([&] { return !alive(pid); });
}

void cleanup(std::initializer_list<pid_t> pids) {
    for (pid_t p : pids)
        if (p > 0 && alive(p)) (void)vx::kill_process_tree(p);
}

}  // namespace

TEST(Startup, TwoStartsAtOnceExactlyOneKeepsRunning) {
    Home home;
    auto a = start_vexlume(env_with({}), true);
    auto b = start_vexlume(env_with({}), true);

    // The one that gives way ends by itself with code 0.
    vx::Process* stays = nullptr;
    vx::Process* leaves = nullptr;
    vx::testing::wait_until([&] {
        if (a.try_wait()) leaves = &a, stays = &b;
        else if (b.try_wait()) leaves = &b, stays = &a;
        return leaves != nullptr;
    });
    ASSERT_TRUE(leaves) << "neither start gave way";
    EXPECT_EQ(leaves->try_wait()->code, 0);
    // Nothing of its own; at most the link the running one handed it.
    EXPECT_TRUE(gave_way(read_all_lines(*leaves)));
    // It says why, on stderr as well as in the log.
    EXPECT_EQ(leaves->take_stderr(), std::string(vx::app::msg::kAlreadyRunning) + "\n");

    auto first = stays->read_line(vx::testing::work_deadline());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "Vexlume Studio 0.1.7");
    EXPECT_FALSE(stays->try_wait());
    EXPECT_NE(vx::testing::read_file(home.app_log()).find(vx::app::msg::kAlreadyRunning), std::string::npos);

    // A later start while it runs gives way too; once it has ended one runs again.
    auto c = start_vexlume(env_with({}), false);
    EXPECT_EQ(c.wait(vx::testing::work_deadline())->code, 0);
    EXPECT_TRUE(gave_way(read_all_lines(c)));
    stays->close_stdin();
    EXPECT_EQ(stays->wait(vx::testing::work_deadline())->code, 0);
    auto d = start_vexlume(env_with({}), false);
    EXPECT_NE(read_all_lines(d).find("data home: " + home.data_home().string()), std::string::npos);
    EXPECT_EQ(d.wait(vx::testing::work_deadline())->code, 0);
}

TEST(Startup, HelpAndVersionAnswerWithoutStarting) {
    Home home;
    auto running = start_vexlume(env_with({}), true);
    ASSERT_TRUE(running.read_line(vx::testing::work_deadline()));
    const std::string version = "Vexlume Studio 0.1.7\n";
    for (const char* flag : {"--help", "-h", "--version"}) {
        vx::ProcessOptions o;
        o.argv = {VX_VEXLUME_EXE, flag};
        o.env = env_with({}, "DISPLAY");
        auto p = vx::Process::start(std::move(o));
        ASSERT_TRUE(p) << p.error();
        auto out = p->collect(vx::testing::work_deadline());
        ASSERT_TRUE(out) << flag;
        EXPECT_EQ(out->status.code, 0) << flag;
        EXPECT_EQ(out->err, "") << flag;
        if (std::string_view(flag) == "--version") {
            EXPECT_EQ(out->out, version);
        } else {
            EXPECT_TRUE(out->out.starts_with(version + "Usage: vexlume [--headless]\n")) << out->out;
            for (const char* name : {"VEXLUME_HOME", "VEXLUME_MCP_PORT"})
                EXPECT_NE(out->out.find(name), std::string::npos) << name;
        }
    }
    running.close_stdin();
    EXPECT_EQ(running.wait(vx::testing::work_deadline())->code, 0);
}

TEST(Startup, StoredDataHomeTakesEffectAtTheNextStart) {
    Home home;
    const fs::path chosen = home.root() / "chosen-home";
    // With nothing chosen, the per-user default, made on the way.
    const fs::path fallback = home.root() / "share" / "vexlume";
    auto first = start_vexlume(env_with({}, "VEXLUME_HOME"), false);
    EXPECT_NE(read_all_lines(first).find("data home: " + fallback.string() + "\n"), std::string::npos);
    EXPECT_EQ(first.wait(vx::testing::work_deadline())->code, 0);
    EXPECT_TRUE(fs::is_directory(fallback));
    {
        // The running kernel stores the choice (HOME points at the test's own home).
        vx::kernel::Kernel k;
        ASSERT_TRUE(k.init());
        auto set = vx::kernel::commands::set_data_home(k, chosen.string());
        ASSERT_TRUE(set) << set.error();
    }
    auto without_var = start_vexlume(env_with({}, "VEXLUME_HOME"), false);
    EXPECT_NE(read_all_lines(without_var).find("data home: " + chosen.string() + "\n"), std::string::npos);
    EXPECT_EQ(without_var.wait(vx::testing::work_deadline())->code, 0);

    // An explicit VEXLUME_HOME wins over the stored choice.
    auto with_var = start_vexlume(env_with({}), false);
    EXPECT_NE(read_all_lines(with_var).find("data home: " + home.data_home().string() + "\n"), std::string::npos);
    EXPECT_EQ(with_var.wait(vx::testing::work_deadline())->code, 0);
}

// A free loopback port (bound once and let go; a clash with another test is unlikely).
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string http_get(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// With a configured port the headless program names its MCP endpoint and
// discovery file, serves /health to the token of that file, and never writes
// the token into its log.
TEST(Startup, HeadlessServesMcpOnTheConfiguredPort) {
    Home home;
    const std::uint16_t port = free_port();
    auto p = start_vexlume(env_with({fmt::format("VEXLUME_MCP_PORT={}", port)}, "VEXLUME_MCP_PORT"), true);
    const fs::path discovery = home.appdata() / "vexlume" / "mcp.json";
    std::string out;
    while (out.find("MCP discovery:") == std::string::npos) {
        auto line = p.read_line(vx::testing::work_deadline());
        ASSERT_TRUE(line) << out;
        out += *line + "\n";
    }
    EXPECT_NE(out.find(fmt::format("MCP: http://127.0.0.1:{}/mcp\nMCP discovery: {}\n", port, discovery.string())),
              std::string::npos)
        << out;
    auto file = vx::json::parse(vx::testing::read_file(discovery));
    ASSERT_TRUE(file && file->is_object());
    const std::string token = (*file)["token"].get<std::string>();
    const std::string health = http_get(
        port, fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port, token));
    EXPECT_NE(health.find(fmt::format(R"({{"app":"vexlume","pid":{},"version":"0.1.7"}})", p.pid())), std::string::npos)
        << health;
    EXPECT_EQ(out.find(token), std::string::npos);
    p.close_stdin();
    EXPECT_EQ(p.wait(vx::testing::work_deadline())->code, 0);
    EXPECT_EQ(vx::testing::read_file(home.app_log()).find(token), std::string::npos);
}

// A second headless start while one runs: the running one hands it a fresh
// one-time link, which opens the studio, while the link it printed itself no
// longer does. The second start still gives way with code 0.
TEST(Startup, SecondHeadlessStartPrintsAFreshLink) {
    Home home;
    auto first = start_vexlume(env_with({}), true);
    std::string out, link;
    while (link.empty()) {
        auto line = first.read_line(vx::testing::work_deadline());
        ASSERT_TRUE(line) << out;
        out += *line + "\n";
        if (line->starts_with("UI: ")) link = line->substr(4);
    }
    auto second = start_vexlume(env_with({}), false);
    const std::string said = read_all_lines(second);
    EXPECT_EQ(second.wait(vx::testing::work_deadline())->code, 0);
    EXPECT_EQ(second.take_stderr(), std::string(vx::app::msg::kAlreadyRunning) + "\n");
    ASSERT_TRUE(said.starts_with("UI: ") && said.ends_with("\n")) << said;
    const std::string fresh = said.substr(4, said.size() - 5);
    const auto cut = link.find("?token=");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(fresh.substr(0, cut + 7), link.substr(0, cut + 7)) << "the same server and prefix";
    EXPECT_NE(fresh, link);

    // "http://127.0.0.1:<port>/<prefix>/?token=<token>"
    const auto port = static_cast<std::uint16_t>(std::stoi(link.substr(17, link.find('/', 17) - 17)));
    auto get = [&](const std::string& url) {
        const std::string target = url.substr(url.find('/', 17));
        return http_get(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port));
    };
    EXPECT_TRUE(get(link).starts_with("HTTP/1.1 403")) << "the link printed first is replaced";
    EXPECT_TRUE(get(fresh).starts_with("HTTP/1.1 303"));
    EXPECT_TRUE(get(fresh).starts_with("HTTP/1.1 403")) << "once only";
    first.close_stdin();
    EXPECT_EQ(first.wait(vx::testing::work_deadline())->code, 0);
}

TEST(Startup, CleansTheOutputFolderOnceAndKeepsStaleOutputs) {
    Home home;
    const fs::path out = home.data_home() / "output";
    fs::create_directories(out / "old_work");
    vx::testing::write_file(out / "old_work" / "frame.png", "12");
    vx::testing::write_file(out / "stale.png", "x");
    fs::last_write_time(out / "stale.png", fs::file_time_type::clock::now() - hours(24 * 91));
    auto p = start_vexlume(env_with({}), true);
    std::string log;
    vx::testing::wait_until([&] {
        log = vx::testing::read_file(home.app_log());
        return log.find("[cleanup] startup cleanup:") != std::string::npos;
    });
    EXPECT_NE(log.find("[cleanup] startup cleanup: 1 dirs, 0 files, 0.0 MB freed"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(out / "old_work"));
    EXPECT_TRUE(fs::exists(out / "stale.png"));  // stale outputs go only on request
    p.close_stdin();
    EXPECT_EQ(p.wait(vx::testing::work_deadline())->code, 0);
}

TEST(StaleWorkers, WorkerNames) {
    const struct {
        const char* name;
        bool worker;
    } cases[] = {
        {"vexlume-flux-worker", true}, {"VEXLUME-TTS-WORKER", true}, {"vexlume-worker", true},
        {"vexlume-flux-worker.bak", false}, {"vexlume-tool", false},  {"vexlume-flux-worker.exe", false},
        {"xvexlume-a-worker", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vx::app::is_worker_name(c.name), c.worker) << c.name;
}

TEST(StaleWorkers, OnlyOrphanedWorkersOfThisInstallationAreKilled) {
    Home home;
    const fs::path data = home.data_home();
    const fs::path ours = copy_program("/bin/sleep", data / "worker" / "demo-worker" / "target" / "release" /
                                                         "vexlume-demo-worker");
    const fs::path prompt = copy_program("/bin/sleep", data / "target" / "release" / "vexlume-prompt-worker");
    const fs::path foreign = copy_program("/bin/sleep", home.root() / "elsewhere" / "vexlume-demo-worker");
    const fs::path tool = copy_program("/bin/sleep", data / "worker" / "vexlume-tool");
    const fs::path instance = copy_program("/bin/sh", home.root() / "other-instance" / "vexlume");

    const pid_t stale = start_orphan(ours, "60");
    const pid_t stale2 = start_orphan(prompt, "60");
    const pid_t same_name_elsewhere = start_orphan(foreign, "60");
    const pid_t not_a_worker = start_orphan(tool, "60");
    // A worker that a running instance still owns.
    vx::ProcessOptions o;
    o.argv = {instance.string(), "-c", "\"$0\" 60 & echo $!; wait", ours.string()};
    auto inst = vx::Process::start(std::move(o));
    ASSERT_TRUE(inst) << inst.error();
    auto owned_line = inst->read_line(vx::testing::work_deadline());
    ASSERT_TRUE(owned_line);
    const pid_t owned = static_cast<pid_t>(std::stol(*owned_line));
    wait_exec(owned, ours);

    // A worker whose file an update has replaced since it started is still one of ours.
    fs::remove(prompt);

    auto listed = vx::app::list_worker_processes(vx::app::stale_worker_default_params());
    std::vector<pid_t> pids;
    for (const auto& w : listed) pids.push_back(w.pid);
    std::sort(pids.begin(), pids.end());
    std::vector<pid_t> want = {stale, stale2, owned};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pids, want);

    EXPECT_EQ(vx::app::kill_stale_workers(), 2u);
    EXPECT_TRUE(gone(stale));
    EXPECT_TRUE(gone(stale2));
    EXPECT_TRUE(alive(same_name_elsewhere));
    EXPECT_TRUE(alive(not_a_worker));
    EXPECT_TRUE(alive(owned));
    EXPECT_EQ(vx::app::kill_stale_workers(), 0u);

    inst->kill_tree();
    cleanup({stale, stale2, same_name_elsewhere, not_a_worker, owned});
}

TEST(StaleWorkers, StartUpKillsThemAndLogs) {
    Home home;
    const fs::path ours = copy_program("/bin/sleep", home.data_home() / "worker" / "x" / "vexlume-demo-worker");
    const pid_t stale = start_orphan(ours, "60");
    ASSERT_TRUE(alive(stale));

    auto p = start_vexlume(env_with({}), false);
    EXPECT_EQ(p.wait(vx::testing::work_deadline())->code, 0);
    EXPECT_TRUE(gone(stale));
    const std::string log = vx::testing::read_file(home.app_log());
    EXPECT_NE(log.find(fmt::format(vx::app::msg::kStaleWorkerKilled, "vexlume-demo-worker", stale)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format(vx::app::msg::kStaleWorkersAtStart, 1)), std::string::npos);

    // Nothing left: the next start logs no clean-up.
    auto again = start_vexlume(env_with({}), false);
    EXPECT_EQ(again.wait(vx::testing::work_deadline())->code, 0);
    const std::string log2 = vx::testing::read_file(home.app_log());
    EXPECT_EQ(log2.find("启动清理残留 worker", log.size()), std::string::npos);
    cleanup({stale});
}

namespace {

// The program under test at `exe`: a hard link where the file system allows one, else a copy.
void place_program(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    std::error_code ec;
    fs::create_hard_link(VX_VEXLUME_EXE, exe, ec);
    if (ec) fs::copy_file(VX_VEXLUME_EXE, exe);
}

}  // namespace

// What an update left beside the program (the previous version) goes at a
// headless start too; other folders beside it stay.
TEST(Startup, AHeadlessStartRemovesThePreviousVersionBesideTheProgram) {
    Home home;
    const fs::path apps = home.root() / "apps";
    const fs::path exe = apps / "vexlume" / "vexlume";
    place_program(exe);
    vx::testing::write_file(apps / ".vexlume.update-Ab12Cd" / "vexlume", "the previous version");
    vx::testing::write_file(apps / ".vexlume.other" / "keep", "not an update's");

    vx::ProcessOptions o;
    o.argv = {exe.string(), "--headless"};
    o.env = env_with({"VEXLUME_HOLD_STDIN=1"});
    o.stdin_mode = vx::StdinMode::Pipe;
    auto p = vx::Process::start(std::move(o));
    ASSERT_TRUE(p) << p.error();
    p->close_stdin();
    EXPECT_EQ(p->wait(vx::testing::work_deadline())->code, 0);
    EXPECT_FALSE(fs::exists(apps / ".vexlume.update-Ab12Cd"));
    EXPECT_TRUE(fs::exists(apps / ".vexlume.other" / "keep"));
    EXPECT_TRUE(fs::exists(exe));
}

// Started straight from a build tree (no scripts/run), on a data home that has
// nothing: the program brings its engine workers and the sample plugin along.
TEST(Startup, BringsItsWorkersAndTheSamplePluginIntoTheDataHome) {
    Home home;
    const fs::path build = home.root() / "build";
    const fs::path exe = build / "app" / "vexlume";
    place_program(exe);
    for (const char* w : {"vexlume-flux-worker", "vexlume-cosyvoice3-worker"}) {
        vx::testing::write_file(build / "workers" / "engines" / w, std::string("#!/bin/sh\necho ") + w + "\n");
        fs::permissions(build / "workers" / "engines" / w, fs::perms::owner_all);
    }
    fs::create_directories(build / "app" / "samples" / "text-tools");
    vx::testing::write_file(build / "app" / "samples" / "text-tools" / "plugin.json", R"({"name":"text-tools"})");

    vx::ProcessOptions o;
    o.argv = {exe.string(), "--headless"};
    o.env = env_with({"VEXLUME_HOLD_STDIN=1"});
    o.stdin_mode = vx::StdinMode::Pipe;
    auto p = vx::Process::start(std::move(o));
    ASSERT_TRUE(p) << p.error();
    p->close_stdin();
    EXPECT_EQ(p->wait(vx::testing::work_deadline())->code, 0);

    const fs::path data = home.data_home();
    EXPECT_EQ(vx::testing::read_file(data / "target/release/vexlume-flux-worker"),
              "#!/bin/sh\necho vexlume-flux-worker\n");
    const fs::path cv = data / "worker/cosyvoice3-worker/target/release/vexlume-cosyvoice3-worker";
    EXPECT_NE(fs::status(cv).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(vx::testing::read_file(data / "config/samples/text-tools/plugin.json"), R"({"name":"text-tools"})");
}
