// The structured logger and the application log: the directive filter, the
// line format, the process-wide logger, the locked descriptor writers, and
// app.log's folder, rotation and start-up installation. There is no buffer:
// every record is one locked write straight to its descriptor.
#include "vx/log.h"
#include "vx/file.h"

#include "log_messages.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::log {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) {
    char buf[256];
    // The returned pointer may refer to buf or to a fixed text; it is copied into the string
    // before buf goes away.
    return ::strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // The early return above guarantees a non-blank character, so the search from the end
    // succeeds.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : kNames) {
        if (name.size() != s.size()) continue;
        // Setting bit 0x20 folds case: 'W' (0x57) becomes 'w' (0x77). Only the two cases of a
        // letter yield that lower-case letter, so no other byte matches. The names in the table
        // must stay lower case.
        bool same = true;
        for (size_t i = 0; i < s.size() && same; ++i)
            same = (s[i] | 0x20) == name[i];
        if (same) return level;
    }
    return std::nullopt;
}

// "a", "a::b_c", "x-y.z": segments of [A-Za-z0-9_.-] joined by "::".
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (;;) {
        size_t sep = t.find("::");
        std::string_view seg = t.substr(0, sep);
        // Catches a leading, trailing or doubled separator: "a::" leaves an empty rest after "a".
        // A single ':' fails the character test below.
        if (seg.empty()) return false;
        for (char c : seg) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
            if (!ok) return false;
        }
        if (sep == std::string_view::npos) return true;
        t.remove_prefix(sep + 2);
    }
}

bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    // A prefix counts only at a segment boundary: "net" matches "net" and "net::http" but not
    // "network".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Each text is five characters wide, so that the targets line up in the log.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "  OFF";
}

// Keeps a record on one line and free of terminal escapes.
void append_escaped(std::string& out, std::string_view text) {
    for (char ch : text) {
        // Compared as unsigned, because bytes of 0x80 and above would be negative in a signed char
        // and UTF-8 text would be escaped as control characters.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if ((c < 0x20 && c != '\t') || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += ch;
    }
}

std::expected<size_t, std::string> write_fd_all(int fd, std::string_view bytes) {
    // A write may take only part of the bytes; the next one resumes after them. When an error ends
    // the loop, the bytes already written stay in the file.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        // Without this a descriptor that accepts nothing would keep the loop running forever.
        if (n == 0) return std::unexpected(std::string(msg::kWriteZero));
        done += static_cast<size_t>(n);
    }
    return bytes.size();
}

class StderrSink final : public Sink {
public:
    std::expected<size_t, std::string> write_all(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        return write_fd_all(STDERR_FILENO, bytes);
    }

private:
    // Held for the whole of a record, so that lines of different threads do not mix even when a
    // write is split.
    std::mutex mu_;
};

// The last resort for the logger's own troubles, so a failure here is dropped: there is nowhere
// left to report it.
void stderr_line(std::string line) {
    line += '\n';
    (void)stderr_sink()->write_all(line);
}

// Filter and sink are replaced together as one immutable object, so a reader never sees the filter
// of one installation with the sink of another.
struct Logger {
    Filter filter;
    std::shared_ptr<Sink> sink;
};

// Null until the first install(); until then records are dropped.
std::atomic<std::shared_ptr<const Logger>> g_logger;
// The most verbose level any directive lets through: a cheap first check.
std::atomic<int> g_max_level{0};

}  // namespace

// ---- filter ----

Filter Filter::parse(std::string_view text, std::vector<std::string>* report) {
    Filter f;
    auto reject = [&](std::string_view item, std::string reason) {
        if (report) report->push_back(fmt::format(msg::kInvalidDirective, item, reason));
    };
    // Takes one comma-separated item per round. "warn, net=debug" gives Warn for every target and
    // Debug for "net". A bad item is reported and skipped while the others still apply.
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            // Level names are tried first, so a lone "info" is a level although it would also be a
            // valid target. Any other lone target gets Trace.
            if (auto level = parse_level(item))
                f.add({"", *level});
            else if (valid_target(item))
                f.add({std::string(item), Level::Trace});
            else
                reject(item, fmt::format(msg::kBadTarget, item));
            continue;
        }
        if (item.find('=', eq + 1) != std::string_view::npos) {
            reject(item, msg::kTooManyEquals);
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        std::string_view level_name = trim(item.substr(eq + 1));
        auto level = parse_level(level_name);
        // The target is judged before the level, so an item with both wrong gets one report.
        // "=debug" ends here, because its target is empty.
        if (!valid_target(target))
            reject(item, fmt::format(msg::kBadTarget, target));
        else if (!level)
            reject(item, fmt::format(msg::kUnknownLevel, level_name));
        else
            f.add({std::string(target), *level});
    }
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    if (level == Level::Off) return false;
    const Directive* best = nullptr;
    for (const Directive& d : directives_)
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size()))
            best = &d;
    return best && level <= best->level;
}

Filter app_filter(std::optional<std::string_view> env, std::vector<std::string>* report) {
    Filter f = env ? Filter::parse(*env, report) : Filter{};
    // Applies when the variable is unset or gave no usable directive. With only "net=debug" given,
    // targets outside "net" match nothing but the two below and stay silent.
    if (f.empty()) f.add({"", Level::Error});
    // Added last because enabled() lets the later of two equal targets win: "vexlume=warn" gives
    // way to Debug, while a longer target such as "vexlume::net" keeps its own level.
    f.add({"vexlume", Level::Debug});
    f.add({"vexlume_kernel", Level::Debug});
    return f;
}

// ---- the process-wide logger ----

std::shared_ptr<Sink> stderr_sink() {
    // One shared instance means one mutex for all writers to standard error.
    static const std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
    return sink;
}

void install(Filter filter, std::shared_ptr<Sink> sink) {
    int max = 0;
    // Must be done before the filter is moved into the logger below.
    for (const Directive& d : filter.directives()) max = std::max(max, static_cast<int>(d.level));
    g_logger.store(std::make_shared<const Logger>(Logger{std::move(filter), std::move(sink)}));
    // Relaxed order is enough for a mere shortcut: a thread that still sees the old value either
    // skips a record or goes on to ask the filter itself.
    g_max_level.store(max, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    auto logger = g_logger.load();
    return logger && logger->filter.enabled(level, target);
}

// Builds the whole record, for example " INFO net: saved size=3" after the UTC time. Target,
// message, keys and values are all escaped, so the only raw newline is the final one.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::gmtime_r(&ts.tv_sec, &tm);
    // tm_year counts from 1900 and tm_mon from 0. Nanoseconds are cut to microseconds: 1500000
    // becomes ".001500".
    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                   ts.tv_nsec / 1000, level_text(level));
    append_escaped(line, target);
    line += ": ";
    append_escaped(line, message);
    for (const Field& f : fields) {
        line += ' ';
        append_escaped(line, f.key);
        line += '=';
        append_escaped(line, f.value);
    }
    line += '\n';
    return line;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    // This reference keeps the filter and sink alive until the record is written, even if
    // install() replaces the logger meanwhile.
    auto logger = g_logger.load();
    if (!logger || !logger->filter.enabled(level, target)) return;
    auto written = logger->sink->write_all(format_line(level, target, message, fields));
    // The sink has released its lock by now, so this works even when the failing sink is standard
    // error itself.
    if (!written) stderr_line(fmt::format(msg::kRecordDropped, written.error()));
}

// ---- the application log file ----

struct LogFileWriter::Shared {
    // Owned here and closed with the last reference to this state.
    int fd;
    std::mutex mu;
    explicit Shared(int f) : fd(f) {}
    ~Shared() {
        if (fd >= 0) ::close(fd);
    }
};

LogFileWriter::LogFileWriter(int fd) : shared_(std::make_shared<Shared>(fd)) {}

std::expected<size_t, std::string> LogFileWriter::write_all(std::string_view bytes) {
    std::lock_guard lock(shared_->mu);
    return write_fd_all(shared_->fd, bytes);
}

// Collects what the choice of folder depends on, so that log_dir(in) decides from its argument
// alone.
LogDirInputs log_dir_inputs() {
    LogDirInputs in;
    if (const char* v = std::getenv("APPDATA")) in.appdata = v;
    // A relative value is ignored, as the XDG base directory specification asks.
    if (const char* v = std::getenv("XDG_STATE_HOME"); v && v[0] == '/') in.xdg_state_home = v;
    if (const char* v = std::getenv("HOME"); v && *v) {
        in.home = v;
    } else {
        // An unset or empty HOME falls back to the password database. The entry's strings lie in
        // buf, so the folder is copied out while buf still exists. A user without an entry gives
        // result 0 with a null `found`.
        passwd pw{};
        passwd* found = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
            *found->pw_dir)
            in.home = found->pw_dir;
    }
    std::error_code ec;
    in.temp_dir = fs::temp_directory_path(ec);
    // An empty path tells log_dir() that there is no temporary folder either.
    if (ec) in.temp_dir.clear();
    in.uid = ::getuid();
    return in;
}

std::expected<fs::path, std::string> log_dir(const LogDirInputs& in) {
    // The first input that is set wins, and these three paths are only composed here;
    // open_log_file_in() creates them. Only the temporary folder below is created and checked at
    // once.
    if (in.appdata) return fs::path(*in.appdata) / "vexlume" / "logs";
    if (in.xdg_state_home) return fs::path(*in.xdg_state_home) / "vexlume" / "logs";
    if (in.home) return fs::path(*in.home) / ".local" / "state" / "vexlume" / "logs";
    if (in.temp_dir.empty()) return std::unexpected(std::string(msg::kNoFolder));

    // A shared temporary folder: only a folder that is plainly ours and private.
    fs::path dir = in.temp_dir / fmt::format("vexlume-logs-{}", in.uid);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format(msg::kCreateDir, dir.string(), os_error(errno)));
    struct stat st {};
    // An existing entry was accepted above, so what is really there is examined now; lstat does
    // not follow a link, which then fails the folder test.
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(fmt::format(msg::kCreateDir, dir.string(), os_error(errno)));
    // An existing folder open to others is refused, not tightened: 0755 & 077 leaves 055. A folder
    // just made with 0700 passes, as the umask can only take bits away.
    if (!S_ISDIR(st.st_mode) || st.st_uid != in.uid || (st.st_mode & 077) != 0)
        return std::unexpected(fmt::format(msg::kNotPrivate, dir.string()));
    return dir;
}

std::expected<fs::path, std::string> log_dir() { return log_dir(log_dir_inputs()); }

namespace {

std::expected<void, std::string> make_dirs(const fs::path& dir) {
    auto made = vx::create_private_dirs(dir);
    if (made) return {};
    if (made.error().error.value() == ENOTDIR) return std::unexpected(fmt::format(msg::kNotADir, made.error().at.string()));
    return std::unexpected(fmt::format(msg::kCreateDir, made.error().at.string(), os_error(made.error().error.value())));
}

}  // namespace

std::expected<OpenedLog, std::string> open_log_file_in(const fs::path& dir) {
    if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
    const fs::path log = dir / "app.log";
    const fs::path prev = dir / "app.prev.log";

    struct stat st {};
    // Rotation happens only when the log is opened, never while it is written. The rename replaces
    // an earlier app.prev.log, so one previous log is kept. Anything but a regular file is left
    // where it is.
    if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > kRotateAbove)
        (void)::rename(log.c_str(), prev.c_str());  // a refused rename keeps app.log growing

    // O_NONBLOCK only so that a FIFO planted as app.log cannot stall the start.
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    0600);
    // A symbolic link as app.log ends here, since O_NOFOLLOW makes the open fail.
    if (fd < 0) return std::unexpected(fmt::format(msg::kOpenFile, log.string(), os_error(errno)));
    // Examines the opened descriptor instead of the path, which could name something else by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(fmt::format(msg::kNotRegular, log.string()));
    }
    ::fcntl(fd, F_SETFL, O_APPEND);

    std::error_code ec;
    fs::path full = fs::absolute(log, ec);
    // The writer takes over the descriptor. If the absolute path cannot be found, the path as
    // given is reported.
    return OpenedLog{std::make_shared<LogFileWriter>(fd), ec ? log : full};
}

std::expected<OpenedLog, std::string> open_log_file() {
    auto dir = log_dir();
    if (!dir) return std::unexpected(dir.error());
    return open_log_file_in(*dir);
}

void install_app_logger() {
    const char* env = std::getenv("VEXLUME_LOG");
    std::vector<std::string> report;
    Filter filter =
        app_filter(env ? std::optional<std::string_view>(env) : std::nullopt, &report);
    // No logger is installed yet, so complaints about the directives go straight to standard
    // error.
    for (std::string& line : report) stderr_line(std::move(line));

    auto opened = open_log_file();
    if (opened) {
        // Must precede the start line, which would otherwise be dropped for want of a logger.
        install(std::move(filter), opened->writer);
        VX_INFO("vexlume", msg::kStartLine, opened->path.string());
    } else {
        // The program goes on without a log file: the reason is printed and records go to standard
        // error under the same filter.
        stderr_line(fmt::format(msg::kFallback, opened.error()));
        install(std::move(filter), stderr_sink());
    }
}

}  // namespace vx::log
