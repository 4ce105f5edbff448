// The stand-in framework: control and record files, acting out the failure
// modes a test asks for, the JSON-lines session loop and the media helpers.
// It never pretends to run a model: outputs are test patterns of the size
// and length asked for.
#include "standin.h"

#include "vx/file.h"
#include "vx/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

// Has to stand at global scope: declared inside vx::standin it would name a different variable
// from the C library's.
extern char** environ;

namespace fs = std::filesystem;

namespace vx::standin {

namespace {

// Sleeps in long steps instead of spinning, so a hung worker uses next to no processor time.
// Nothing in the loop ends it; the process has to be killed by a signal.
[[noreturn]] void hang(const Context& ctx) {
    (void)ctx;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

// Looks up role, then cmd, in control.json. With {"train_lora":{"*":{"delay_ms":50}}} that role
// gets the delay for any cmd without an entry of its own. An unreadable file, bad JSON or a value
// of the wrong type gives an empty object, which means normal behaviour.
vx::Json control_entry(const Context& ctx, std::string_view cmd) {
    auto doc = vx::json::parse(vx::read_file(ctx.dir / "control.json").value_or(""));
    if (!doc || !doc->is_object()) return vx::Json::object();
    auto role = doc->find(ctx.role);
    if (role == doc->end() || !role->is_object()) return vx::Json::object();
    auto entry = role->find(std::string(cmd));
    // "*" is tried only when the cmd's key is absent. A key that is present but not an object,
    // such as "tts":null, ends in the empty entry below and so exempts that cmd from "*".
    if (entry == role->end()) entry = role->find("*");
    if (entry == role->end() || !entry->is_object()) return vx::Json::object();
    return *entry;
}

// Best effort: a directory or file that cannot be made drops the event and the worker carries on,
// so recording never changes what the caller sees.
void record(const Context& ctx, const vx::Json& event) {
    std::error_code ec;
    fs::create_directories(ctx.dir / "record", ec);
    const fs::path file = ctx.dir / "record" / (ctx.role + ".jsonl");
    // The line feed is joined on before writing so that the single write below carries the
    // complete line.
    const std::string line = vx::json::write(event) + "\n";
    auto fd = vx::open_file(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!fd) return;
    ssize_t n = ::write(fd->get(), line.data(), line.size());  // one write: concurrent instances do not interleave
    (void)n;
}

void record_start(const Context& ctx) {
    vx::Json argv = vx::Json::array();
    argv.push_back(ctx.role);
    for (const auto& a : ctx.args) argv.push_back(a);
    vx::Json env = vx::Json::object();
    vx::Json keys = vx::Json::array();
    // Each entry is split at its first '=', so a value may contain more of them. Names all go to
    // env_keys, but values are kept only for the VEXLUME_ prefix: PATH appears as a name alone,
    // VEXLUME_HOME with its value too.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(entry.substr(0, eq));
        keys.push_back(name);
        if (name.rfind("VEXLUME_", 0) == 0) env[name] = std::string(entry.substr(eq + 1));
    }
    std::error_code ec;
    record(ctx, {{"event", "start"},
                 {"pid", ::getpid()},
                 {"argv", argv},
                 {"cwd", fs::current_path(ec).string()},
                 {"env", env},
                 {"env_keys", keys}});
}

// std::_Exit runs no destructors and flushes no stdio buffers, so stdout is flushed by hand first;
// without that, buffered replies would be lost. The record holds the code as given, while a POSIX
// parent sees its low 8 bits: 256 arrives as 0.
void exit_recorded(const Context& ctx, int code) {
    std::fflush(stdout);
    record(ctx, {{"event", "exit"}, {"code", code}});
    std::_Exit(code);
}

// Flushes first because a signal death discards buffered output. No exit event is recorded, so the
// record of such a run ends without one. The last line is also reached for signals whose default
// action does not end a process, such as SIGCHLD.
void die_by_signal(int sig) {
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);  // the signal was blocked
}

// Written by length, so bytes that are not valid UTF-8 or are NUL go out unchanged. The flush
// matters because stdout to a pipe is block-buffered, and a caller waiting for the line would
// otherwise wait on.
void reply_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void reply(const vx::Json& value) { reply_line(vx::json::write(value)); }

vx::Json error_reply(std::string_view message) { return {{"status", "error"}, {"message", std::string(message)}}; }

std::string text_of(const vx::Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string arg_after(const Context& ctx, std::string_view flag) {
    // The bound i + 1 leaves out a flag in last place, which has no value, and holds for an empty
    // list. The first occurrence wins.
    for (size_t i = 0; i + 1 < ctx.args.size(); ++i)
        if (ctx.args[i] == flag) return ctx.args[i + 1];
    return {};
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "é" is C3 A9: C3 & C0
    // is C0 and counts, A9 & C0 is 80 and does not, giving 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::optional<vx::Json> missing_input(const vx::Json& job, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
        auto it = job.find(std::string(k));
        if (it == job.end() || !it->is_string()) continue;
        const std::string path = it->get<std::string>();
        std::error_code ec;
        if (!path.empty() && !fs::exists(path, ec)) return error_reply("输入不存在: " + path);
    }
    return std::nullopt;
}

// Polls every 20 ms against the steady clock, so a change of the system time does not move the
// limit. The caller is not told which way the wait ended and goes on in both cases.
void wait_for_file(const fs::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::error_code ec;
    while (!fs::exists(file, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool act_out(const Context& ctx, const vx::Json& entry, bool& ignore_shutdown) {
    if (auto it = entry.find("stderr"); it != entry.end() && it->is_array()) {
        for (const auto& l : *it)
            if (l.is_string()) std::fprintf(stderr, "%s\n", l.get<std::string>().c_str());
        std::fflush(stderr);
    }
    // Lines printed on stdout ahead of the answer (log text, acknowledgements).
    if (auto it = entry.find("before"); it != entry.end() && it->is_array())
        for (const auto& l : *it)
            if (l.is_string()) reply_line(l.get<std::string>());
    // A negative or fractional delay is not an unsigned number and is ignored.
    if (auto it = entry.find("delay_ms"); it != entry.end() && it->is_number_unsigned())
        std::this_thread::sleep_for(std::chrono::milliseconds(it->get<uint64_t>()));
    if (auto it = entry.find("until"); it != entry.end() && it->is_string()) wait_for_file(it->get<std::string>());
    auto f = entry.find("fail");
    if (f == entry.end() || !f->is_string()) return true;
    const std::string fail = f->get<std::string>();
    if (fail == "error") {
        auto m = entry.find("message");
        reply(error_reply(m != entry.end() && m->is_string() ? m->get<std::string>() : "stand-in failure"));
        return false;
    }
    if (fail == "exit" || fail.rfind("exit:", 0) == 0) {
        int code = 1;
        // "exit:7" is longer than the five characters of "exit:", so the digits from index 5 give
        // 7; "exit" and "exit:" keep 1. A "code" field overrides both: "exit:3" with "code":4
        // exits with 4.
        if (fail.size() > 5) code = std::atoi(fail.c_str() + 5);
        if (auto c = entry.find("code"); c != entry.end() && c->is_number_integer()) code = c->get<int>();
        exit_recorded(ctx, code);
    }
    if (fail == "hang") hang(ctx);
    if (fail == "reply") {  // "line": one literal line, or "lines": several, in place of the answer
        std::vector<std::string> lines;
        // "lines" takes precedence over "line". An empty list prints nothing and leaves the
        // request unanswered, while a missing "line" prints one empty line.
        if (auto ls = entry.find("lines"); ls != entry.end() && ls->is_array()) {
            for (const auto& l : *ls)
                if (l.is_string()) lines.push_back(l.get<std::string>());
        } else {
            auto r = entry.find("line");
            lines.push_back(r != entry.end() && r->is_string() ? r->get<std::string>() : "");
        }
        // "no_newline": the last line ends the output without a line feed.
        const bool open_end = entry.value("no_newline", false);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (open_end && k + 1 == lines.size()) {
                std::fwrite(lines[k].data(), 1, lines[k].size(), stdout);
                std::fflush(stdout);
            } else {
                reply_line(lines[k]);
            }
        }
        return false;
    }
    if (fail == "signal") {  // dies by "signal" (default SIGKILL) without answering
        auto sig = entry.find("signal");
        die_by_signal(sig != entry.end() && sig->is_number_integer() ? sig->get<int>() : SIGKILL);
    }
    // Returns true, unlike the modes around it: the real answer follows these two lines, and the
    // caller has to skip both to find it.
    if (fail == "noise") {
        reply_line("loading weights... not json");
        reply_line(R"({"status":"working"})");
        return true;
    }
    if (fail == "bad_utf8") {
        // FF and FE never occur in valid UTF-8. The line is sent as raw text, not through the JSON
        // writer.
        reply_line("{\"output\":\"\xff\xfe\"}");
        return false;
    }
    if (fail == "long_line") {  // one stdout line of `bytes` bytes (default 17 MiB), no answer
        auto b = entry.find("bytes");
        // 17 << 20 is 17825792 bytes, and reply_line adds the line feed on top.
        const std::size_t n = b != entry.end() && b->is_number_unsigned() ? b->get<std::size_t>() : std::size_t{17} << 20;
        reply_line(std::string(n, 'x'));
        return false;
    }
    // The flag belongs to run_session and stays set for the rest of the session; this request is
    // still answered. Names unknown here, such as the "no_output" that tts_job reads, also end in
    // a normal answer.
    if (fail == "ignore_shutdown") ignore_shutdown = true;
    return true;
}

void run_session(Context& ctx, const SessionRole& role) {
    bool ignore_shutdown = false;
    std::string line;
    bool first = true;
    while (std::getline(std::cin, line)) {
        auto parsed = vx::json::parse(line);
        // Recorded before it is judged: a line that does not parse is kept as a plain string, then
        // skipped without a reply.
        record(ctx, {{"event", "stdin"}, {"line", parsed ? *parsed : vx::Json(line)}});
        if (!parsed || !parsed->is_object()) continue;
        const vx::Json& job = *parsed;
        // Comes after the skip above, so a garbled line does not use up the init position. A
        // shutdown line that is ignored does.
        const bool is_first = std::exchange(first, false);
        const std::string cmd = job.contains("cmd") && job["cmd"].is_string() ? job["cmd"].get<std::string>() : "";
        if (cmd == "shutdown") {
            // Either an earlier request set the flag or the control file asks for it now. The
            // lookup falls back to "*" like any other.
            if (ignore_shutdown || control_entry(ctx, "shutdown").value("fail", "") == "ignore_shutdown") continue;
            exit_recorded(ctx, 0);
        }
        // A line whose cmd is "init" is an init line for every role.
        if ((role.takes_init && is_first) || cmd == "init") {
            // A later init line replaces the stored one. Only the normal answer is left out:
            // "before" lines and failures such as "error" in the init entry still reach stdout.
            ctx.init = job;
            vx::Json entry = control_entry(ctx, "init");
            act_out(ctx, entry, ignore_shutdown);  // an init line is never answered
            continue;
        }
        // A job without a string cmd is looked up as "job". This one copy of the entry serves both
        // act_out and the flood after the answer.
        vx::Json entry = control_entry(ctx, cmd.empty() ? "job" : cmd);
        if (!act_out(ctx, entry, ignore_shutdown)) continue;
        reply(role.handle(ctx, job));
        // "flood": that many non-JSON stdout lines after the answer.
        if (auto n = entry.find("flood"); n != entry.end() && n->is_number_unsigned())
            for (uint64_t i = 0; i < n->get<uint64_t>(); ++i) std::printf("flood line %llu\n", static_cast<unsigned long long>(i));
        std::fflush(stdout);
    }
    // End of input is treated like shutdown, so a worker told to ignore shutdown also outlives a
    // closed stdin.
    if (ignore_shutdown || control_entry(ctx, "shutdown").value("fail", "") == "ignore_shutdown") hang(ctx);
    exit_recorded(ctx, 0);
}

// ---- media ----

bool run_tool(const std::vector<std::string>& argv) {
    vx::ProcessOptions o;
    o.argv = argv;
    // Our stdout carries the protocol, and tool output there would mix with the replies.
    o.stdout_to = vx::Output::null();
    o.stderr_to = vx::Output::inherit();
    o.via_spawner = false;  // this program is one thread that outlives the tool
    auto p = vx::Process::start(std::move(o));
    if (!p) return false;
    auto st = p->wait();
    return st && st->success();
}

std::optional<double> media_seconds(const fs::path& file) {
    vx::ProcessOptions o;
    // These options make ffprobe print the bare number, such as 2.500000, with no section wrapper
    // or key.
    o.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()};
    o.stderr_to = vx::Output::null();
    o.via_spawner = false;
    auto p = vx::Process::start(std::move(o));
    if (!p) return std::nullopt;
    auto out = p->collect();
    if (!out || !out->status.success()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(out->out.c_str(), &end);
    // end is still at the start when no number was read, as for "N/A". Zero and negative durations
    // count as unknown too.
    if (end == out->out.c_str() || v <= 0) return std::nullopt;
    return v;
}

bool still_to_mp4(const fs::path& image, double seconds, int fps, const fs::path& out) {
    std::error_code ec;
    if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
    // -nostdin keeps ffmpeg from eating the session's job lines on the shared stdin. -loop 1
    // repeats the image until -t ends it. yuv420p with libx264 needs even sides, hence the
    // rounding: 641x481 becomes 640x480.
    return run_tool({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-loop", "1", "-framerate",
                     std::to_string(fps), "-i", image.string(), "-t", std::to_string(seconds), "-r",
                     std::to_string(fps), "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
}

}  // namespace vx::standin

int main(int argc, char** argv) {
    using namespace vx::standin;
    Context ctx;
    ctx.role = fs::path(argv[0]).filename().string();
    for (int i = 1; i < argc; ++i) ctx.args.emplace_back(argv[i]);
    // Handled before the directory is chosen and the start recorded, so asking for help leaves no
    // trace in the record.
    for (const auto& a : ctx.args)
        if (a == "--help" || a == "-h") {
            std::fputs(help_text(ctx.role).c_str(), stdout);
            return 0;
        }
    // A variable set to an empty string counts as unset, here and for VEXLUME_HOME.
    if (const char* d = std::getenv("VEXLUME_STANDIN_DIR"); d && *d) {
        ctx.dir = d;
    } else {
        std::error_code ec;
        const char* home = std::getenv("VEXLUME_HOME");
        ctx.dir = fs::path(home && *home ? fs::path(home) : fs::current_path(ec)) / ".standin";
    }
    // Needs ctx.dir, which decides where the record goes, and has to precede run_role, which does
    // not return.
    record_start(ctx);
    run_role(ctx);
}
