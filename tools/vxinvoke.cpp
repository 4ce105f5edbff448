// vxinvoke: runs commands of the real dispatcher in-process, with the kernel
// bootstrapped and the managed state built as at start-up, and prints each
// reply. Without VEXLUME_HOME it works in a fresh temporary data home and
// points HOME there too, so trying a command never touches the user's files.
// --events, --wait and --session make background work checkable from a shell.
#include "vx/shell/bootstrap.h"
#include "vx/dispatch/dispatch.h"
#include "vx/events/events.h"
#include "vx/dispatch/invoke.h"
#include "vx/json.h"
#include "vx/log.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Goes to stdout for --help and to stderr for usage errors. It contains literal braces, so it is
// printed as an argument of "{}" and must not be used as a format string itself.
const char kUsage[] =
    "usage: vxinvoke [--events FILE] [--wait SECONDS] <command> ['<json arguments>']\n"
    "       vxinvoke [--events FILE] [--wait SECONDS] --session\n"
    "\n"
    "Runs a command of the program in this process (kernel and managed state as\n"
    "at start-up) and prints the reply as JSON text on stdout; a failure prints\n"
    "its text on stderr and exits 1. The arguments are a JSON object (default {}).\n"
    "An asynchronous command is awaited like a synchronous one.\n"
    "\n"
    "--events FILE    append every event emitted while vxinvoke runs to FILE, one\n"
    "                 JSON line {\"event\":...,\"payload\":...} each\n"
    "--wait SECONDS   after each reply, wait until the background work the command\n"
    "                 started has finished, or the time is up\n"
    "--session        read lines \"<command> <json arguments>\" from stdin and run\n"
    "                 them one after another, printing one line per call:\n"
    "                 \"ok <reply>\" or \"err <failure text as a JSON string>\"\n"
    "\n"
    "VEXLUME_HOME  data home to use; when unset, a fresh temporary folder is\n"
    "              used as the data home and as HOME (and removed at exit).\n"
    "VEXLUME_LOG   log directives (\"vexlume=debug\"); the log goes to stderr.\n";

// `wait_seconds` without a value means no waiting at all. `args` is kept as raw text and parsed
// only when the call is made. In a session, `command` and `args` keep their defaults, since each
// input line brings its own.
struct Options {
    std::optional<std::string> events;
    std::optional<double> wait_seconds;
    bool session = false;
    std::string command;
    std::string args = "{}";
};

// The options, or an exit status (0 for --help, 2 for a usage error).
std::expected<Options, int> parse_options(int argc, char** argv) {
    // Options may stand before, between or after the command and its arguments, because every word
    // that is not a known option is gathered in `rest` and only counted at the end.
    Options o;
    std::vector<std::string_view> rest;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            fmt::print("{}", kUsage);
            return std::unexpected(0);
        }
        // This check comes first so that both `argv[++i]` reads below stay inside the array. With
        // `vxinvoke --wait`, argc is 2 and i is 1, so i + 1 reaches argc and the call is refused.
        if ((a == "--events" || a == "--wait") && i + 1 >= argc) {
            fmt::print(stderr, "vxinvoke: {} needs a value\n{}", a, kUsage);
            return std::unexpected(2);
        }
        if (a == "--events") {
            o.events = argv[++i];
        } else if (a == "--wait") {
            std::string_view v = argv[++i];
            double s = -1;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
            // The number must fill the whole value, so "5s" is refused although 5 was read from
            // it. `!(s >= 0)` also turns away NaN, which `s < 0` would let through.
            if (ec != std::errc() || end != v.data() + v.size() || !(s >= 0)) {
                fmt::print(stderr, "vxinvoke: --wait needs a number of seconds, not {}\n", v);
                return std::unexpected(2);
            }
            o.wait_seconds = s;
        } else if (a == "--session") {
            o.session = true;
        } else {
            rest.push_back(a);
        }
    }
    // A session takes no further words; a single call needs a command and at most one argument
    // text.
    bool ok = o.session ? rest.empty() : (rest.size() == 1 || rest.size() == 2);
    if (!ok) {
        fmt::print(stderr, "{}", kUsage);
        return std::unexpected(2);
    }
    if (!o.session) {
        o.command = rest[0];
        if (rest.size() == 2) o.args = rest[1];
    }
    return o;
}

// Does nothing without --wait. Fractions of a second count down to the millisecond: 0.5 becomes
// 500 ms, and anything finer is cut off.
void wait_for_background(const Options& o) {
    if (!o.wait_seconds) return;
    auto ms = std::chrono::milliseconds(static_cast<long long>(*o.wait_seconds * 1000.0));
    vx::app::wait_background_idle(ms);
}

// One call: reply on stdout, failure on stderr; the exit status.
int run_once(const Options& o) {
    // Text that is not JSON ends with 2, before anything is invoked, which sets it apart from the
    // 1 of a command that ran and failed.
    auto args = vx::json::parse(o.args);
    if (!args) {
        fmt::print(stderr, "vxinvoke: arguments are not JSON: {}\n", args.error().text());
        return 2;
    }
    auto reply = vx::app::invoke(o.command, *args);
    if (reply) fmt::print("{}\n", vx::json::write(*reply));
    else fmt::print(stderr, "{}\n", reply.error());
    // Stdout is buffered in full when it is a pipe or a file, so without this flush the reply
    // would stay unseen until the wait below is over.
    std::fflush(stdout);
    wait_for_background(o);
    return reply ? 0 : 1;
}

// Lines "<command> <json args>" from stdin, one reply line each.
int run_session(const Options& o) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string_view l = line;
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (l.empty()) continue;
        // For `get_setting {"key":"a"}` the cut is at 11: the command is the first 11 characters
        // and the arguments start at 12. A line with no blank in it gives npos, so the whole line
        // is the command and the arguments are "{}".
        size_t cut = l.find_first_of(" \t");
        std::string_view command = l.substr(0, cut);
        std::string_view text = cut == std::string_view::npos ? std::string_view("{}") : l.substr(cut + 1);
        std::expected<vx::Json, std::string> reply;
        if (auto args = vx::json::parse(text)) reply = vx::app::invoke(command, *args);
        else reply = std::unexpected("vxinvoke: arguments are not JSON: " + args.error().text());
        // A failure is written as a JSON string, so line breaks and quotes in its text are escaped
        // and every call keeps to one output line.
        if (reply) fmt::print("ok {}\n", vx::json::write(*reply));
        else fmt::print("err {}\n", vx::json::write(vx::Json(reply.error())));
        // A caller that talks through pipes may wait for this reply before it sends its next line,
        // so it must not sit in the buffer.
        std::fflush(stdout);
        wait_for_background(o);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) return options.error();
    const Options& o = *options;

    // Installed ahead of the kernel's start, so the filter already applies to what is logged
    // during it.
    if (const char* filter = std::getenv("VEXLUME_LOG"))
        vx::log::install(vx::log::Filter::parse(filter), vx::log::stderr_sink());

    fs::path temp_home;
    // Only a missing variable counts as unset; one that is set but empty is left as it is. Both
    // variables must be in place before the kernel is bootstrapped below.
    if (!std::getenv("VEXLUME_HOME")) {
        // mkdtemp replaces the six X characters in this very string, so it has to be writable, and
        // afterwards it holds the name of the folder made.
        std::string tmpl = (fs::temp_directory_path() / "vxinvoke-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            fmt::print(stderr, "vxinvoke: cannot create a temporary data home\n");
            return 1;
        }
        temp_home = tmpl;
        fs::create_directories(temp_home / "home");
        ::setenv("VEXLUME_HOME", temp_home.c_str(), 1);
        ::setenv("HOME", (temp_home / "home").c_str(), 1);
    }

    std::FILE* events = nullptr;
    uint64_t listener = 0;
    // From here on a failure is noted in `status` instead of returned, so that the clean-up at the
    // end still closes the events file and removes the temporary folder.
    int status = 0;
    if (o.events) {
        events = std::fopen(o.events->c_str(), "ae");  // close-on-exec
        if (!events) {
            fmt::print(stderr, "vxinvoke: cannot open {}: {}\n", *o.events, std::strerror(errno));
            status = 1;
        } else {
            // Listening starts before the kernel does, so events emitted during the start are
            // recorded too. Each line is flushed at once, which lets a shell follow the file while
            // the program still runs.
            listener = vx::app::events().listen([events](const vx::app::Event& e) {
                vx::Json line = vx::Json::object();
                line["event"] = e.name;
                line["payload"] = e.payload;
                fmt::print(events, "{}\n", vx::json::write(line));
                std::fflush(events);
            });
        }
    }

    if (status == 0) {
        auto kernel = vx::app::bootstrap_kernel();
        if (!kernel) {
            fmt::print(stderr, "vxinvoke: {}\n", kernel.error().text);
            status = 1;
        } else {
            vx::app::start_dispatcher(*kernel);
            status = o.session ? run_session(o) : run_once(o);
        }
    }

    if (events) {
        // The listener writes to this file, so it has to be taken off before the file is closed.
        vx::app::events().unlisten(listener);
        std::fclose(events);
    }
    // `temp_home` is set only when the folder was created above, so a data home given by the
    // caller is not deleted. A failed removal goes into `ec` and leaves the exit status unchanged.
    if (!temp_home.empty()) {
        std::error_code ec;
        fs::remove_all(temp_home, ec);
    }
    // _Exit need not write out buffered output, so both streams are flushed by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Background jobs may still run on pool threads: end without running
    // static destructors under them.
    std::_Exit(status);
}
