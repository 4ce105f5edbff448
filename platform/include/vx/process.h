// vx::Process: child processes started from an argv array (never a shell),
// with piped or redirected standard streams, line reads and waits that take
// a deadline and a stop token, and tree kills. Each child leads its own
// process group and gets SIGKILL as its parent-death signal; releasing the
// handle kills the group (and descendants that left it) and reaps the child.
//
// The death signal follows the thread that forked, so children are started
// on the long-lived vx::spawner() thread by default. Reading, writing and
// waiting are for one thread at a time; kill_tree(), signal(), try_wait() and
// pid() may be called from any thread.
#pragma once

#include "vx/deadline.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

enum class StdinMode { Null, Pipe, Inherit };

// Where stdout or stderr goes.
struct Output {
    enum class Kind { Pipe, Null, File, Inherit, Stdout };
    Kind kind = Kind::Pipe;
    std::filesystem::path path;  // Kind::File: appended to, created 0644 when missing

    static Output pipe() { return {Kind::Pipe, {}}; }
    static Output null() { return {Kind::Null, {}}; }
    static Output file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
    static Output inherit() { return {Kind::Inherit, {}}; }
    static Output to_stdout() { return {Kind::Stdout, {}}; }  // stderr only: merged into stdout
};

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a '/'
    std::optional<std::filesystem::path> cwd;
    // The child's whole environment as "NAME=value". When not given, the
    // child gets only the allow-listed variables of ours (child_environment)
    // followed by extra_env: secrets in our environment never reach it.
    std::optional<std::vector<std::string>> env;
    // "NAME=value" pairs added to the allow-listed environment, in order; a
    // pair replaces an inherited variable of the same name. Unused with env.
    std::vector<std::string> extra_env;
    StdinMode stdin_mode = StdinMode::Null;
    Output stdout_to = Output::pipe();
    Output stderr_to = Output::pipe();
    // Fork on the spawner thread (see above). Only turn off from a thread
    // that outlives the child.
    bool via_spawner = true;
    // A piped line longer than this many bytes reads as ReadError::TooLong
    // (0: no cap). The bytes stay buffered: the caller is expected to end the child.
    std::size_t max_line = 0;
};

struct ExitStatus {
    std::optional<int> code;    // exited normally with this code
    std::optional<int> signal;  // or was killed by this signal
    bool success() const { return code && *code == 0; }
    std::string describe() const;  // "exit code 3", "signal 9"
    bool operator==(const ExitStatus&) const = default;
};

enum class ReadError { Eof, TimedOut, Stopped, TooLong };

struct CollectedOutput {
    std::string out;  // all of stdout (when piped)
    std::string err;  // all of stderr (when piped)
    ExitStatus status;
};

class Process {
public:
    static std::expected<Process, std::string> start(ProcessOptions options);

    Process();
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();  // kill_tree() unless already done, then reap

    bool valid() const { return impl_ != nullptr; }
    pid_t pid() const;

    // ---- stdin (StdinMode::Pipe) ----
    std::expected<void, std::string> write_all(std::string_view bytes, Deadline deadline = no_deadline,
                                               std::stop_token stop = {});
    // bytes + "\n".
    std::expected<void, std::string> write_line(std::string_view line, Deadline deadline = no_deadline,
                                                std::stop_token stop = {});
    void close_stdin();

    // ---- stdout / stderr (Output::pipe) ----
    // The next line without its "\n"; a last line without "\n" is returned
    // before Eof. While waiting, the other piped stream is buffered (up to
    // 1 MiB) so a child writing to both never blocks on the unread one.
    std::expected<std::string, ReadError> read_line(Deadline deadline = no_deadline,
                                                    std::stop_token stop = {});
    std::expected<std::string, ReadError> read_err_line(Deadline deadline = no_deadline,
                                                        std::stop_token stop = {});
    // What stderr has produced so far (read without waiting), removed from the buffer.
    std::string take_stderr();
    // Reads both pipes to their end, then waits for the exit.
    std::expected<CollectedOutput, WaitError> collect(Deadline deadline = no_deadline,
                                                      std::stop_token stop = {});

    // ---- exit ----
    // Waits for the exit; the piped streams are buffered meanwhile. The child
    // stays unreaped (holding its pid and group id) until kill_tree() or the
    // destructor, so a signal sent through this handle never reaches a
    // recycled pid.
    std::expected<ExitStatus, WaitError> wait(Deadline deadline = no_deadline, std::stop_token stop = {});
    std::optional<ExitStatus> try_wait();
    // Sends sig to the child alone (while it runs).
    std::expected<void, std::string> signal(int sig);
    // SIGKILL to the child's process group and to the descendants that left
    // it (our uid only), then reaps the child. Idempotent.
    void kill_tree();

    struct Impl;  // process.cpp
    explicit Process(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// ---- the environment of children ----

// The variables a child inherits, by exact name: PATH, HOME, LANG, the locale
// categories LC_ALL, LC_CTYPE ... LC_IDENTIFICATION, TMPDIR, XDG_RUNTIME_DIR,
// VEXLUME_HOME and VEXLUME_STANDIN_DIR. There is no prefix matching.
bool is_inherited_env_name(std::string_view name);
// Our allow-listed variables, then `extra` ("NAME=value"); a later pair
// replaces an earlier one of the same name, keeping its position.
std::vector<std::string> child_environment(const std::vector<std::string>& extra = {});

// ---- processes we did not start (listing them: vx/proc_list.h) ----

struct KillTreeOptions {
    // When set, the process must run this executable (as /proc/PID/exe
    // names it), or nothing is signalled: guards a stale pid that now
    // belongs to another program.
    std::optional<std::filesystem::path> expected_exe;
};
// SIGKILL to pid, to its group when it leads one, and to its descendants,
// all limited to our uid; each process is signalled through a pidfd opened
// and re-checked first, so a pid recycled meanwhile is never hit. Does not
// reap (the process is not our child).
std::expected<void, std::string> kill_process_tree(pid_t pid, KillTreeOptions options = {});

}  // namespace vx
