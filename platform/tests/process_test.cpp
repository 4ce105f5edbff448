// Tests of vx::Process and kill_process_tree with real children (/bin/sh,
// /bin/cat, /bin/sleep) and the platform_process_helper program: pipes,
// deadlines and stops, exit statuses, redirections, descriptor hygiene, tree
// kills, the parent-death signal and the guards against a recycled pid and
// another user's process.
#include "vx/process.h"
#include "vx/process_messages.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using vx::testing::ends_within;
using vx::testing::running;

// Starts a child with stdout left at its default. A failed start is recorded as a test failure and
// gives back an empty Process, so the calling test goes on instead of crashing here. The error
// text is only evaluated when the check fails, which matters because error() may not be called on
// a result that holds a value.
vx::Process start(std::vector<std::string> argv, vx::StdinMode in = vx::StdinMode::Null,
                  vx::Output err = vx::Output::pipe()) {
    vx::ProcessOptions o;
    o.argv = std::move(argv);
    o.stdin_mode = in;
    o.stderr_to = std::move(err);
    auto p = vx::Process::start(std::move(o));
    EXPECT_TRUE(p.has_value()) << p.error();
    return p ? std::move(*p) : vx::Process();
}

vx::Process sh(const std::string& script, vx::StdinMode in = vx::StdinMode::Null) {
    return start({"/bin/sh", "-c", script}, in);
}

// The state letter from /proc/<pid>/stat, or '-' when the process has no entry any more. The
// command name in parentheses may itself hold spaces and ')', so the search runs from the right:
// in "12 (a) b) S 1" the last ')' plus 2 lands on 'S'. A zombie still has an entry and gives 'Z'.
char state_of(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string s;
    if (!std::getline(f, s)) return '-';
    return s[s.rfind(')') + 2];
}

// Skips the command name like state_of, then reads state, parent and group in that order. Returns
// -1 if the process is gone, which equals no real group id.
pid_t pgid_of(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string s;
    if (!std::getline(f, s)) return -1;
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string state;
    pid_t ppid = -1, pgid = -1;
    rest >> state >> ppid >> pgid;
    return pgid;
}

// Reads one line of the child's stdout as a pid, so the script must print its pids before any
// other output. Gives -1 after recording a failure if no line comes in time.
pid_t read_pid(vx::Process& p) {
    auto line = p.read_line(vx::testing::work_deadline());
    EXPECT_TRUE(line.has_value());
    return line ? std::stoi(*line) : -1;
}

}  // namespace

TEST(Process, EchoesThroughStdinAndStdout) {
    auto p = start({"cat"}, vx::StdinMode::Pipe);
    // The empty string checks that a blank line is returned as a value and not taken for the end
    // of the stream.
    for (std::string s : {"hello", "", "栖岚 line"}) {
        ASSERT_TRUE(p.write_line(s));
        EXPECT_EQ(p.read_line(vx::testing::work_deadline()).value(), s);
    }
    // cat ends only when its input does, so this must come before the Eof and exit checks;
    // otherwise both would run into their deadlines.
    p.close_stdin();
    EXPECT_EQ(p.read_line(vx::testing::work_deadline()).error(), vx::ReadError::Eof);
    EXPECT_EQ(p.wait(vx::testing::work_deadline())->code, 0);
    EXPECT_EQ(p.write_line("x").error(), vx::msg::kStdinClosed);
}

TEST(Process, LastLineWithoutNewlineAndBothStreams) {
    auto p = sh("printf 'a\\nb'; echo err1 >&2; echo err2 >&2");
    EXPECT_EQ(p.read_line().value(), "a");
    EXPECT_EQ(p.read_line().value(), "b");
    EXPECT_EQ(p.read_line().error(), vx::ReadError::Eof);
    // Takes only the first line of stderr. The rest stays buffered, and take_stderr() below hands
    // it over as raw text with its newline, unlike the line readers, which strip it.
    EXPECT_EQ(p.read_err_line().value(), "err1");
    ASSERT_TRUE(p.wait(vx::testing::work_deadline()));
    EXPECT_EQ(p.take_stderr(), "err2\n");
}

TEST(Process, ReadLineHonoursDeadlineAndStop) {
    auto p = start({"/bin/sleep", "30"});
    auto t0 = Clock::now();
    EXPECT_EQ(p.read_line(vx::deadline_after(100ms)).error(), vx::ReadError::TimedOut);
    EXPECT_GE(Clock::now() - t0, 100ms);

    // The source is declared before the thread that uses it, so the jthread is destroyed, and
    // thereby joined, first.
    std::stop_source src;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        src.request_stop();
    });
    t0 = Clock::now();
    EXPECT_EQ(p.read_line(vx::no_deadline, src.get_token()).error(), vx::ReadError::Stopped);
    EXPECT_LT(Clock::now() - t0, vx::testing::scaled(1s));

    // A stop source cannot be reset once stopped, so the wait() check needs a second one.
    std::stop_source src2;
    std::jthread stopper2([&] {
        std::this_thread::sleep_for(50ms);
        src2.request_stop();
    });
    t0 = Clock::now();
    EXPECT_EQ(p.wait(vx::no_deadline, src2.get_token()).error(), vx::WaitError::Stopped);
    EXPECT_LT(Clock::now() - t0, vx::testing::scaled(1s));
    // A stopped wait leaves the child running and the handle usable: a later wait can still time
    // out, and try_wait() has no status to report.
    EXPECT_EQ(p.wait(vx::deadline_after(50ms)).error(), vx::WaitError::TimedOut);
    EXPECT_FALSE(p.try_wait().has_value());
}

// A status holds either an exit code or a signal number, with the other one empty. In the scripts
// $$ is the shell's own pid, so the shell ends itself by the signal.
TEST(Process, ExitStatuses) {
    struct Case {
        const char* script;
        vx::ExitStatus want;
        const char* text;
    };
    const Case cases[] = {
        {"exit 0", {0, std::nullopt}, "exit code 0"},
        {"exit 3", {3, std::nullopt}, "exit code 3"},
        {"kill -TERM $$", {std::nullopt, SIGTERM}, "signal 15"},
        {"kill -KILL $$", {std::nullopt, SIGKILL}, "signal 9"},
    };
    for (const auto& c : cases) {
        auto p = sh(c.script);
        auto st = p.wait(vx::testing::work_deadline());
        ASSERT_TRUE(st) << c.script;
        EXPECT_EQ(*st, c.want) << c.script;
        EXPECT_EQ(st->describe(), c.text);
        // The status is kept after the first wait, so asking again gives the same answer although
        // the child has already ended.
        EXPECT_EQ(p.try_wait(), c.want);
    }
}

TEST(Process, CollectReadsLargeOutputOfBothStreams) {
    // 256 KiB on each stream: more than a pipe holds, so reading one after
    // the other would dead-lock.
    const std::string out_line(64, 'o'), err_line(100, 'e');
    auto p = sh(fmt::format("i=0; while [ $i -lt 4096 ]; do echo {}; echo {} >&2; i=$((i+1)); done; exit 4",
                            out_line, err_line));
    auto r = p.collect(vx::testing::work_deadline());
    ASSERT_TRUE(r);
    // Each line counts its newline: 4096 * (64 + 1) = 266240 bytes here and 4096 * (100 + 1) =
    // 413696 on stderr. An exact match shows that nothing was lost or mixed between the streams.
    EXPECT_EQ(r->out.size(), 4096u * 65);
    EXPECT_EQ(r->err.size(), 4096u * 101);
    EXPECT_EQ(r->status.code, 4);
}

TEST(Process, WaitKeepsAChattyChildRunning) {
    // wait() buffers output while it waits, so the child is not blocked.
    auto p = sh("i=0; while [ $i -lt 2000 ]; do echo line $i; echo e $i >&2; i=$((i+1)); done");
    auto st = p.wait(vx::testing::work_deadline());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    // Output buffered during wait() is still there after the exit, and reading starts at its first
    // line.
    EXPECT_EQ(p.read_line().value(), "line 0");
}

TEST(Process, RedirectionsCwdAndEnvironment) {
    vx::testing::TestHome home;
    fs::path log = home.root() / "out.log";
    // Two runs write to the same log. The text expected below holds both, so opening the file must
    // append and not truncate.
    for (int i = 0; i < 2; ++i) {
        vx::ProcessOptions o;
        o.argv = {"sh", "-c", "echo \"run $FOO in $(pwd)\"; echo oops >&2"};
        o.cwd = home.root();
        o.env = std::vector<std::string>{"FOO=" + std::to_string(i), "PATH=/usr/bin:/bin"};
        o.stdout_to = vx::Output::file(log);
        // Shares the log with stdout, so "oops" follows the "run" line of the same shell in the
        // order written.
        o.stderr_to = vx::Output::to_stdout();
        auto p = vx::Process::start(o);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->wait(vx::testing::work_deadline())->code, 0);
        EXPECT_EQ(p->read_line().error(), vx::ReadError::Eof);  // not a pipe
    }
    // The environment given above has no PWD, so the shell works out its folder itself and prints
    // it with symbolic links resolved; the expected path has to be resolved too.
    std::string root = fs::canonical(home.root()).string();
    EXPECT_EQ(vx::testing::read_file(log), fmt::format("run 0 in {0}\noops\nrun 1 in {0}\noops\n", root));

    vx::ProcessOptions quiet;
    quiet.argv = {"sh", "-c", "echo hidden; echo hidden >&2"};
    quiet.stdout_to = vx::Output::null();
    quiet.stderr_to = vx::Output::null();
    auto q = vx::Process::start(quiet);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->collect(vx::testing::work_deadline())->out, "");
}

// Problems found only while the child is being set up, such as a missing folder or a refused exec,
// must come back from start() as its error and not as a child that exits early.
TEST(Process, StartFailuresAreTexts) {
    vx::testing::TestHome home;
    EXPECT_EQ(vx::Process::start({}).error(), vx::msg::kEmptyCommand);
    vx::ProcessOptions missing;
    missing.argv = {"vx-no-such-program"};
    EXPECT_EQ(vx::Process::start(missing).error(), "cannot start vx-no-such-program: not found");
    vx::ProcessOptions bad_dir;
    bad_dir.argv = {"/bin/true"};
    bad_dir.cwd = home.root() / "absent";
    EXPECT_EQ(vx::Process::start(bad_dir).error(),
              fmt::format("cannot start /bin/true: cannot enter {}: No such file or directory",
                          (home.root() / "absent").string()));
    vx::ProcessOptions not_exec;
    // Written without an execute bit. Exec then fails for root as well, since even root needs at
    // least one such bit set.
    vx::testing::write_file(home.root() / "plain", "data");
    not_exec.argv = {(home.root() / "plain").string()};
    EXPECT_EQ(vx::Process::start(not_exec).error(),
              fmt::format("cannot start {}: Permission denied", (home.root() / "plain").string()));
    vx::ProcessOptions bad_out;
    bad_out.argv = {"/bin/true"};
    // The log file itself could be created, but its folder is missing and is not made on the way.
    bad_out.stdout_to = vx::Output::file(home.root() / "absent" / "x.log");
    EXPECT_EQ(vx::Process::start(bad_out).error(),
              fmt::format("cannot start /bin/true: cannot open {}: No such file or directory",
                          (home.root() / "absent" / "x.log").string()));
}

TEST(Process, ChildGetsOnlyItsStandardStreamsAndItsOwnGroup) {
    // A plain fork and exec would pass this descriptor on, and it would show up as an extra number
    // in the listing below.
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // $$ names the shell and not ls, so the listing leaves out the descriptor that ls opens to
    // read the folder.
    auto p = sh("ls /proc/$$/fd; cat /proc/$$/stat", vx::StdinMode::Pipe);
    std::vector<std::string> fds;
    std::string stat;
    // Ends at the first error, normally Eof once the shell has exited. Only the stat line contains
    // '(', as descriptor entries are bare numbers.
    while (auto line = p.read_line(vx::testing::work_deadline())) {
        if (line->find('(') != std::string::npos)
            stat = *line;
        else
            fds.push_back(*line);
    }
    ::close(leaked);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    // pgrp (the 5th field) is the child's own pid.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    EXPECT_EQ(pgrp, std::to_string(p.pid()));
}

TEST(Process, WritingToAChildThatExitedFailsWithoutSigpipe) {
    auto p = start({"/bin/true"}, vx::StdinMode::Pipe);
    // Once the child has ended, nobody holds the read end of its stdin, so the write is sure to
    // meet a broken pipe instead of racing with the exit. An unhandled SIGPIPE would end the whole
    // test program.
    ASSERT_TRUE(p.wait(vx::testing::work_deadline()));
    auto r = p.write_all(std::string(1 << 16, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("cannot write to process {}: Broken pipe", p.pid()));
}

TEST(Process, WriteHonoursDeadlineWhenTheChildDoesNotRead) {
    auto p = start({"/bin/sleep", "30"}, vx::StdinMode::Pipe);
    auto t0 = Clock::now();
    // 4 MiB is far more than a pipe takes by default (64 KiB on Linux), so the write fills it,
    // blocks, and can end only by the deadline.
    auto r = p.write_all(std::string(4 << 20, 'x'), vx::deadline_after(100ms));
    EXPECT_EQ(r.error(), fmt::format("timed out writing to process {}", p.pid()));
    EXPECT_LT(Clock::now() - t0, vx::testing::scaled(1s));
}

TEST(Process, KillTreeTakesGrandchildrenInAndOutOfTheGroup) {
    // One grandchild stays in the group, one leaves it with setsid.
    auto p = sh("sleep 100 & echo $!; setsid sleep 100 & echo $!; wait");
    pid_t in_group = read_pid(p), left_group = read_pid(p);
    ASSERT_TRUE(running(in_group));
    // Wait until setsid has run, or the group kill alone would catch it.
    vx::testing::wait_until([&] { return pgid_of(left_group) != p.pid(); });
    // setsid makes the process leader of a new group, whose id is its own pid. Checked so that the
    // kill below really has to reach outside the child's group.
    ASSERT_EQ(pgid_of(left_group), left_group);
    p.kill_tree();
    // The status is there without waiting: kill_tree() returns only after the child itself has
    // been reaped. The grandchildren are not ours to reap, hence the waiting checks for them.
    EXPECT_EQ(p.try_wait()->signal, SIGKILL);
    EXPECT_TRUE(ends_within(in_group));
    EXPECT_TRUE(ends_within(left_group));
    p.kill_tree();  // idempotent
}

TEST(Process, ReleasingTheHandleKillsWhatTheChildLeftBehind) {
    pid_t child, grandchild;
    {
        auto p = sh("sleep 100 & echo $!");  // the shell exits at once; sleep stays in its group
        grandchild = read_pid(p);
        child = p.pid();
        // wait() follows the child's exit and not the end of its output: sleep still holds the
        // stdout pipe open here.
        ASSERT_EQ(p.wait(vx::testing::work_deadline())->code, 0);
        EXPECT_TRUE(running(grandchild));
    }
    EXPECT_TRUE(ends_within(grandchild));
    EXPECT_EQ(state_of(child), '-');  // reaped
}

TEST(Process, ChildDiesWithItsParent) {
    for (std::string mode : {"direct", "pool"}) {
        // The helper prints the pid of the sleep it started, which is our grandchild. Any word
        // other than "pool" or "nobody" makes it start that child from its main thread.
        auto helper = start({VX_PROCESS_HELPER, mode});
        pid_t grandchild = read_pid(helper);
        ASSERT_GT(grandchild, 0);
        if (mode == "pool") {
            // The pool thread that asked for the child has retired; the child
            // was forked by the spawner thread and answered after that.
            EXPECT_EQ(helper.read_line(vx::testing::work_deadline()).value(), "retired");
        }
        EXPECT_TRUE(running(grandchild)) << mode;
        // kill_tree() would reach the grandchild by itself and prove nothing about the
        // parent-death signal. For the same reason the check below runs before the helper handle
        // is released at the end of the loop body.
        ASSERT_TRUE(helper.signal(SIGKILL));  // the helper alone, not its tree
        EXPECT_EQ(helper.wait(vx::testing::work_deadline())->signal, SIGKILL);
        EXPECT_TRUE(ends_within(grandchild)) << mode;
    }
}

TEST(Process, AnExitedChildKeepsItsPidUntilReleased) {
    auto p = start({"/bin/true"});
    ASSERT_TRUE(p.wait(vx::testing::work_deadline()));
    // Unreaped: no other process can be given this pid while we may signal it.
    EXPECT_EQ(state_of(p.pid()), 'Z');
    // A signal to a zombie succeeds without effect. After kill_tree() has reaped it, the pid may
    // belong to someone else, so signal() must refuse.
    EXPECT_TRUE(p.signal(SIGTERM));
    p.kill_tree();
    EXPECT_EQ(state_of(p.pid()), '-');
    EXPECT_FALSE(p.signal(SIGTERM));
}

TEST(KillProcessTree, KillsOnlyTheNamedProgramsTree) {
    auto p = sh("sleep 100 & echo $!; wait");
    pid_t grandchild = read_pid(p);
    // The list names the executables the process may be running. A mismatch must refuse before
    // anything is signalled, so the shell and its sleep are both checked to be still alive.
    auto wrong = vx::kill_process_tree(p.pid(), {"/bin/cat"});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with(fmt::format("process {} runs ", p.pid()))) << wrong.error();
    EXPECT_FALSE(p.try_wait().has_value());
    EXPECT_TRUE(running(grandchild));

    // /bin/sh is often a link to another shell, so the path to match is taken from the running
    // process.
    fs::path shell = fs::canonical("/proc/" + std::to_string(p.pid()) + "/exe");
    ASSERT_TRUE(vx::kill_process_tree(p.pid(), {shell}));
    EXPECT_EQ(p.wait(vx::testing::work_deadline())->signal, SIGKILL);
    EXPECT_TRUE(ends_within(grandchild));
}

// A worker whose program file was rebuilt while it ran is still the program
// its slot named, and is still ended.
TEST(KillProcessTree, AReplacedExecutableStillMatches) {
    vx::testing::TestHome home;
    const fs::path exe = home.root() / "vexlume-demo-worker";
    fs::copy_file("/bin/sleep", exe);
    auto p = start({exe.string(), "100"});
    // Removed first because a running program's file cannot be opened for writing. The copy is a
    // new file under the old name, while /proc shows the running one with " (deleted)" after its
    // path.
    fs::remove(exe);
    fs::copy_file("/bin/sleep", exe);
    ASSERT_TRUE(vx::kill_process_tree(p.pid(), {exe}));
    EXPECT_EQ(p.wait(vx::testing::work_deadline())->signal, SIGKILL);
}

TEST(KillProcessTree, RefusesItselfAndMissingProcesses) {
    EXPECT_EQ(vx::kill_process_tree(::getpid()).error(), fmt::format("process {} is this program", ::getpid()));
    pid_t gone;
    {
        auto p = start({"/bin/true"});
        // The pid is only a number once the block ends: releasing the handle reaps the child and
        // frees the pid for reuse.
        gone = p.pid();
    }
    if (state_of(gone) == '-') {  // not handed out again in the meantime
        EXPECT_EQ(vx::kill_process_tree(gone).error(), fmt::format("no process {}", gone));
    }
    // To kill(), pid 0 means the caller's whole process group, so it must never be passed through.
    EXPECT_EQ(vx::kill_process_tree(0).error(), "no process 0");
}

// A process of another user is refused and left running: it still answers
// after the refusal, which no signalled process could.
TEST(KillProcessTree, RefusesAnotherUsersProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
    auto p = start({VX_PROCESS_HELPER, "nobody"}, vx::StdinMode::Pipe);
    // Waiting for this line makes sure the change of user is done before the kill is tried. If the
    // helper fails instead, its stderr appears in the failure message.
    ASSERT_EQ(p.read_line(vx::testing::work_deadline()).value_or(p.take_stderr()), "uid 65534");
    // No executable list is given, so the refusal can come only from the owner check.
    auto refused = vx::kill_process_tree(p.pid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("process {} belongs to another user", p.pid()));
    ASSERT_TRUE(p.write_line("still here"));
    EXPECT_EQ(p.read_line(vx::testing::work_deadline()).value_or("no answer"), "still here");
    EXPECT_FALSE(p.try_wait());
}

// Children see only the allow-listed variables of ours, by exact name, plus
// the pairs the caller adds; secrets and look-alike names stay behind.
TEST(Process, ChildEnvironmentIsAllowListed) {
    vx::testing::TestHome home;
    // The look-alikes test exact matching: LC_FAKE shares only a prefix with allowed names, while
    // PATHX and VEXLUME_HOMEX carry one letter too many.
    struct Var {
        const char* name;
        bool passes;
    } vars[] = {
        {"VEXLUME_MCP_TOKEN", false}, {"OPENAI_API_KEY", false}, {"LC_TIME", true},
        {"LC_ALL", true},             {"LC_FAKE", false},        {"PATHX", false},
        {"VEXLUME_HOMEX", false},     {"VEXLUME_STANDIN_DIR", true}, {"TMPDIR", true},
    };
    for (const auto& v : vars) ::setenv(v.name, "value-of-test", 1);
    vx::ProcessOptions o;
    o.argv = {"env"};
    // Covers both kinds of clash: TMPDIR is also inherited, and EXTRA_ONE is given twice. The
    // later value has to win each time.
    o.extra_env = {"EXTRA_ONE=1", "TMPDIR=/replaced", "EXTRA_ONE=2"};
    auto p = vx::Process::start(o);
    ASSERT_TRUE(p) << p.error();
    auto out = p->collect(vx::testing::work_deadline());
    // Cleared before the output is checked, so a failed check below does not leave them set for
    // later tests.
    for (const auto& v : vars) ::unsetenv(v.name);
    ASSERT_TRUE(out);
    std::map<std::string, std::string> seen;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        // emplace() refuses a name already in the map, so this also proves that an override
        // replaces the earlier entry instead of adding a second one.
        ASSERT_TRUE(seen.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << "twice: " << line;
    }
    for (const auto& v : vars) {
        if (std::string_view(v.name) == "TMPDIR") continue;
        EXPECT_EQ(seen.count(v.name), v.passes ? 1u : 0u) << v.name;
    }
    EXPECT_EQ(seen["TMPDIR"], "/replaced");
    EXPECT_EQ(seen["EXTRA_ONE"], "2");
    EXPECT_EQ(seen["HOME"], home.home().string());
    EXPECT_TRUE(seen.count("PATH"));
    // Catches what the table does not name: whatever else this program has in its environment must
    // be on the list too.
    for (const auto& [name, value] : seen)
        EXPECT_TRUE(vx::is_inherited_env_name(name) || name == "EXTRA_ONE") << name;
}
