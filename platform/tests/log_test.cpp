// Tests of the structured logger and the application log: directive filters,
// the line format, app.log's folder choice, rotation and start line, the
// stderr fall-back, the private temporary folder, and whole-line writes from
// many threads. Start-up paths that print on stderr run in a forked child.
#include "log_messages.h"
#include "vx/log.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using vx::log::Level;
using vx::testing::TestHome;
using vx::testing::read_file;
using vx::testing::write_file;
namespace msg = vx::log::msg;

namespace {

// `status` is the raw value from waitpid, to be taken apart with WIFEXITED and WEXITSTATUS. The
// initial -1 does not count as a normal exit, so a run whose pipe could not be made fails the
// callers' WIFEXITED check.
struct ChildRun {
    int status = -1;
    std::string err;  // what the child wrote on stderr
};

// Runs `body` in a forked child whose stderr is captured.
ChildRun run_child(const std::function<void()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        // The child is a copy of the whole test program. It leaves through _exit right after the
        // body, so it neither returns into the test runner nor runs exit handlers or flushes stdio
        // buffers it shares with the parent.
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildRun run;
    char buf[4096];
    // A result of 0 means that the last write end is closed, which is why the parent closed its
    // own copy first. Reading comes before waitpid, since a child that fills the pipe would
    // otherwise block and never exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.err.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

std::string os_text(int err) { return std::strerror(err); }

// Splits at newlines and drops them. A last line without a newline still counts, while a final
// newline adds no empty line: "a\nb" gives two entries and "a\n" gives one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// The end of the start record, newline included, without the stamp in front, which differs from
// run to run.
std::string start_line_suffix(const fs::path& log) {
    return fmt::format(msg::kStartLine, log.string()) + "\n";
}

unsigned file_mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// ---- filter ----

struct FilterCase {
    // `passes` is the expected answer of enabled(level, target) for a filter parsed from `text`.
    const char* text;
    Level level;
    const char* target;
    bool passes;
};

TEST(FilterMatch, LongestTargetPrefixOnPathBoundariesDecides) {
    // A directive covers its target and whatever follows it after "::", so "vexlume" reaches
    // "vexlume::mcp::tools" but not "vexlumex", "vexlume_kernel" or "vexlume:x". The longest match
    // decides whatever the order, and of two equal targets the later one counts:
    // "vexlume=info,vexlume=error" drops Info. A target without a level lets even Trace through,
    // and a level without a target covers the rest.
    const FilterCase cases[] = {
        FilterCase{"vexlume=debug", Level::Debug, "vexlume", true},
        FilterCase{"vexlume=debug", Level::Debug, "vexlume::mcp::tools", true},
        FilterCase{"vexlume=debug", Level::Trace, "vexlume::mcp", false},
        FilterCase{"vexlume=debug", Level::Error, "vexlumex", false},
        FilterCase{"vexlume=debug", Level::Error, "vexlume_kernel", false},
        FilterCase{"vexlume=debug", Level::Error, "vexlume:x", false},
        FilterCase{"vexlume=warn,vexlume::mcp=trace", Level::Trace, "vexlume::mcp::x", true},
        FilterCase{"vexlume=warn,vexlume::mcp=trace", Level::Info, "vexlume::db", false},
        FilterCase{"vexlume::mcp=trace,vexlume=warn", Level::Trace, "vexlume::mcp", true},
        FilterCase{"vexlume::mcp=off,vexlume=trace", Level::Error, "vexlume::mcp", false},
        FilterCase{"info", Level::Info, "any::thing", true},
        FilterCase{"info", Level::Debug, "any::thing", false},
        FilterCase{"info,noisy=error", Level::Warn, "noisy::sub", false},
        FilterCase{"info,noisy=error", Level::Warn, "noisyx", true},
        FilterCase{"vexlume=info,vexlume=error", Level::Info, "vexlume", false},
        FilterCase{"WARN, vexlume = Debug ", Level::Debug, "vexlume", true},
        FilterCase{"WARN, vexlume = Debug ", Level::Warn, "other", true},
        FilterCase{"vexlume::mcp", Level::Trace, "vexlume::mcp", true},
        FilterCase{"vexlume=loud,info", Level::Info, "vexlume", true},
        FilterCase{"vexlume=debug", Level::Off, "vexlume", false},
        FilterCase{"", Level::Error, "vexlume", false},
    };
    for (const FilterCase& c : cases) {
        // No report is passed here: the pointer is optional, and an invalid part such as
        // "vexlume=loud" is skipped without hindering the "info" after it.
        auto f = vx::log::Filter::parse(c.text);
        EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
            << "filter \"" << c.text << "\" target " << c.target;
    }
}

TEST(FilterParse, InvalidDirectivesAreReportedAndSkipped) {
    // `directives` counts the parts that were kept and `reports` the parts that were refused.
    // Empty parts between commas count as neither, so ",, a=debug ," gives 1 and 0. "a=b=c,info"
    // keeps "info" and reports the other, giving 1 and 1. An empty path segment is refused
    // wherever it stands: "a::", "::a" and "a::::b" make three reports.
    struct Case {
        const char* text;
        size_t directives;
        size_t reports;
    } cases[] = {
        {"a=debug,b::c=warn,info", 3, 0},
        {",, a=debug ,", 1, 0},
        {"a=loud", 0, 1},
        {"a=b=c,info", 1, 1},
        {"=debug", 0, 1},
        {"vex lume=debug", 0, 1},
        {"a::=info,::a=info,a::::b=info", 0, 3},
        {"debugg!", 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> report;
        auto f = vx::log::Filter::parse(c.text, &report);
        EXPECT_EQ(f.directives().size(), c.directives) << c.text;
        EXPECT_EQ(report.size(), c.reports) << c.text;
    }
    std::vector<std::string> report;
    vx::log::Filter::parse("vexlume=loud", &report);
    ASSERT_EQ(report.size(), 1u);
    // The report names the whole directive, with the text about the unknown level "loud" nested
    // inside it.
    EXPECT_EQ(report[0], fmt::format(msg::kInvalidDirective, "vexlume=loud",
                                     fmt::format(msg::kUnknownLevel, "loud")));
}

TEST(AppFilter, DefaultsToErrorAndAlwaysAddsOwnTargetsAtDebug) {
    // An unset variable is std::nullopt, which is distinct from an empty one. The own targets are
    // added after the given text at debug, so they override "vexlume=warn". The longer
    // "vexlume::mcp=warn" still beats them, and Info is dropped there.
    struct Case {
        std::optional<std::string_view> env;
        Level level;
        const char* target;
        bool passes;
    } cases[] = {
        {std::nullopt, Level::Debug, "vexlume", true},
        {std::nullopt, Level::Debug, "vexlume::mcp", true},
        {std::nullopt, Level::Debug, "vexlume_kernel::db", true},
        {std::nullopt, Level::Trace, "vexlume", false},
        {std::nullopt, Level::Warn, "hyper::client", false},
        {std::nullopt, Level::Error, "hyper::client", true},
        {"", Level::Warn, "other", false},
        {"bogus=nope", Level::Warn, "other", false},  // nothing valid: still "error"
        {"bogus=nope", Level::Error, "other", true},
        {"info", Level::Info, "other", true},
        {"vexlume=warn", Level::Debug, "vexlume", true},  // the added directive comes later
        {"vexlume::mcp=warn", Level::Info, "vexlume::mcp", false},
        {"vexlume=trace", Level::Error, "other", false},  // gave a directive: no "error" default
    };
    for (const Case& c : cases) {
        auto f = vx::log::app_filter(c.env);
        EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
            << (c.env ? std::string(*c.env) : "<unset>") << " " << c.target;
    }
}

// ---- line format ----

TEST(LineFormat, UtcStampPaddedLevelTargetMessageFields) {
    ::setenv("TZ", "Asia/Shanghai", 1);  // a local-time stamp would be 8 hours off
    ::tzset();
    // The fields follow the message in the order given, and a value with a space in it is not
    // quoted.
    std::string line = vx::log::format_line(Level::Info, "vexlume::mcp", "hello",
                                            {{"count", "3"}, {"name", "a b"}});
    // "YYYY-MM-DDTHH:MM:SS.ffffffZ" then the rest of the record.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    // In `shape` a 'd' stands for a digit and every other character for itself. The length is
    // checked first because the loop indexes `line` by positions of `shape`.
    ASSERT_GT(line.size(), shape.size()) << line;
    for (size_t i = 0; i < shape.size(); ++i)
        ASSERT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                    : line[i] == shape[i])
            << line;
    // Of the two spaces before INFO one separates it from the stamp and one pads the level to five
    // characters.
    EXPECT_EQ(line.substr(shape.size()), "  INFO vexlume::mcp: hello count=3 name=a b\n");
    std::tm tm{};
    ASSERT_EQ(std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon,
                          &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
              6);
    // struct tm counts years from 1900 and months from 0, so both are shifted before timegm, which
    // reads the fields as UTC.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The five seconds allow for a slow run. A stamp in the zone set above would be off by 28800
    // seconds.
    EXPECT_LE(std::llabs(static_cast<long long>(::timegm(&tm) - std::time(nullptr))), 5);

    // The shorter names are padded on the left, so that targets start in the same column at each
    // level: "Z " followed by " WARN" or by "ERROR".
    for (auto [level, text] : {std::pair{Level::Error, "ERROR"}, {Level::Warn, " WARN"},
                               {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}})
        EXPECT_NE(vx::log::format_line(level, "t", "m").find(std::string("Z ") + text + " t: m\n"),
                  std::string::npos);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(LineFormat, ControlCharactersCannotBreakOrColourALine) {
    // Message and field value both carry a newline, since either could otherwise start a line that
    // looks like a record of its own.
    std::string line = vx::log::format_line(Level::Warn, "vexlume", "a\nfake  INFO line\r\x1b[31mred",
                                            {{"path", "x\ny"}});
    // The one newline left is the one that ends the record. The others appear as a backslash and a
    // letter, and the escape byte as the four characters \x1b.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_THAT(line, ::testing::EndsWith(
                          "vexlume: a\\nfake  INFO line\\r\\x1b[31mred path=x\\ny\n"));
}

// ---- the logger ----

TEST(Logger, NothingBeforeInstallThenTheFilterDecides) {
    TestHome home;
    fs::path file = home.root() / "out.log";
    // The logger belongs to the whole process, so "before install" is tried in a child. The tests
    // here that install one in the parent put back an empty filter at their end, which keeps the
    // child's starting state silent.
    auto run = run_child([&] {
        // A separate exit code, so that the status check below tells this failure apart from a
        // good run.
        if (vx::log::enabled(Level::Error, "vexlume")) ::_exit(3);
        VX_ERROR("vexlume", "before install");
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        vx::log::install(vx::log::Filter::parse("warn"), std::make_shared<vx::log::LogFileWriter>(fd));
        VX_WARN("other", "kept {}", 1);
        VX_INFO("other", "dropped");
        vx::log::write(Level::Error, "vexlume", "with fields", {{"k", "v"}});
    });
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    auto lines = lines_of(read_file(file));
    // Four records were attempted and two are kept: the one before install had nowhere to go, and
    // Info lies below the filter's "warn".
    ASSERT_EQ(lines.size(), 2u) << read_file(file);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" WARN other: kept 1"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("ERROR vexlume: with fields k=v"));
}

TEST(Logger, FailedWriteIsReportedOnStderrAndTheProgramCarriesOn) {
    auto run = run_child([] {
        // /dev/full opens normally and fails each write with ENOSPC, which gives a full disk
        // without filling one.
        int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        vx::log::install(vx::log::Filter::parse("trace"), std::make_shared<vx::log::LogFileWriter>(fd));
        VX_ERROR("vexlume", "lost");
        // The second install replaces sink and filter, showing that the failed write left the
        // logger usable.
        vx::log::install(vx::log::Filter::parse("trace"), vx::log::stderr_sink());
        VX_ERROR("vexlume", "kept");
    });
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    auto lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    // The lost record leaves one line on stderr, which carries the system's text for the error but
    // not the record.
    EXPECT_EQ(lines[0], fmt::format(msg::kRecordDropped, os_text(ENOSPC)));
    EXPECT_THAT(lines[1], ::testing::EndsWith("ERROR vexlume: kept"));
}

// Records larger than a pipe's atomic size: without the writer's lock the
// kernel would interleave them.
TEST(Logger, RecordsFromManyThreadsNeverInterleave) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string received;
    // The pipe has to be drained while the writers run. 800 records of more than 20000 bytes are
    // about 16 MB, far more than a pipe holds, so the writers would block for good without a
    // reader.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            received.append(buf, static_cast<size_t>(n));
    });
    vx::log::install(vx::log::Filter::parse("trace"), std::make_shared<vx::log::LogFileWriter>(fds[1]));
    constexpr int kThreads = 8, kRecords = 100;
    constexpr size_t kLength = 20000;
    {
        // The jthreads join at the end of this block, so each record is written before the logger
        // is replaced below.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([t] {
                // Each thread repeats a letter of its own, 'a' to 'h', so a piece of another
                // thread's record shows up as a foreign letter.
                std::string body(kLength, static_cast<char>('a' + t));
                for (int i = 0; i < kRecords; ++i) VX_INFO("vexlume", "{}", body);
            });
    }
    // The writer closes its descriptor when it goes. Only then does the reader see the end of the
    // pipe, and without this step join() would wait forever.
    vx::log::install(vx::log::Filter{}, vx::log::stderr_sink());  // last copy of the writer goes
    reader.join();
    ::close(fds[0]);

    auto lines = lines_of(received);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
    for (const std::string& line : lines) {
        ASSERT_GT(line.size(), kLength);
        // The body makes up the last kLength bytes of a line. It must consist of one letter
        // throughout, and the header must stand directly before it.
        std::string_view body = std::string_view(line).substr(line.size() - kLength);
        ASSERT_EQ(body.find_first_not_of(body[0]), std::string_view::npos);
        ASSERT_THAT(line, ::testing::EndsWith(std::string(" INFO vexlume: ") + std::string(body)));
    }
}

// ---- the application log ----

TEST(AppLog, RotatesOnlyAboveEightMiBAndReplacesTheEarlierLog) {
    // The limit itself does not rotate and one byte more does. Each size is tried with and without
    // an earlier app.prev.log.
    struct Case {
        std::uintmax_t size;
        bool prev_exists;
        bool rotates;
    } cases[] = {
        {vx::log::kRotateAbove, false, false},
        {vx::log::kRotateAbove, true, false},
        {vx::log::kRotateAbove + 1, false, true},
        {vx::log::kRotateAbove + 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("size {} prev {}", c.size, c.prev_exists));
        TestHome home;
        fs::path dir = home.appdata() / "vexlume" / "logs";
        fs::path log = dir / "app.log", prev = dir / "app.prev.log";
        write_file(log, "old run\n");
        // Growing the file fills it with zero bytes after "old run\n". This reaches the size
        // without writing 8 MiB, and the first eight bytes still tell which run the file came
        // from.
        fs::resize_file(log, c.size);
        if (c.prev_exists) write_file(prev, "older run\n");

        vx::log::install_app_logger();
        VX_DEBUG("vexlume_kernel::db", "own target at debug");

        std::string now = read_file(log);
        if (c.rotates) {
            // The whole old log has moved, at its full size, and an app.prev.log that stood there
            // before is gone.
            EXPECT_EQ(fs::file_size(prev), c.size);
            EXPECT_EQ(read_file(prev).substr(0, 8), "old run\n");
            auto lines = lines_of(now);
            // The new app.log holds just the start line and the record written above.
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_THAT(lines[0] + "\n", ::testing::EndsWith(" INFO vexlume: " + start_line_suffix(log)));
        } else {
            EXPECT_EQ(now.substr(0, 8), "old run\n");
            // The search begins at the old size, so the start line has to stand behind the old
            // content, not over it.
            EXPECT_NE(now.find(start_line_suffix(log), c.size), std::string::npos);
            if (c.prev_exists) EXPECT_EQ(read_file(prev), "older run\n");
            else EXPECT_FALSE(fs::exists(prev));
        }
        EXPECT_THAT(now, ::testing::EndsWith("DEBUG vexlume_kernel::db: own target at debug\n"));
        // Lets go of this case's app.log and silences the logger, so that later cases and tests do
        // not write into it.
        vx::log::install(vx::log::Filter{}, vx::log::stderr_sink());
    }
}

TEST(AppLog, FolderFollowsAppDataThenXdgStateThenHome) {
    TestHome home;
    fs::path cwd = fs::current_path();
    fs::path work = home.root() / "cwd";
    fs::create_directories(work);
    // An empty APPDATA leads to a path relative to the working folder. Moving into a folder of the
    // test home keeps that log out of the place where the tests were started.
    fs::current_path(work);
    // An empty APPDATA still counts as set and comes before XDG_STATE_HOME, whereas a relative
    // XDG_STATE_HOME is ignored in favour of the home folder. The path comes back absolute even
    // where the folder was relative.
    struct Case {
        std::optional<std::string> appdata, xdg_state;
        fs::path expected_dir;
    } cases[] = {
        {home.appdata().string(), home.state_home().string(), home.appdata() / "vexlume" / "logs"},
        {"", home.state_home().string(), work / "vexlume" / "logs"},
        {std::nullopt, home.state_home().string(), home.state_home() / "vexlume" / "logs"},
        {std::nullopt, std::nullopt, home.home() / ".local" / "state" / "vexlume" / "logs"},
        {std::nullopt, "relative/state", home.home() / ".local" / "state" / "vexlume" / "logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_dir.string());
        // Unset and empty must stay distinct here, because the choice of folder treats them
        // differently.
        auto set = [](const char* name, const std::optional<std::string>& v) {
            if (v) ::setenv(name, v->c_str(), 1);
            else ::unsetenv(name);
        };
        set("APPDATA", c.appdata);
        set("XDG_STATE_HOME", c.xdg_state);
        auto opened = vx::log::open_log_file();
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->path, c.expected_dir / "app.log");
        EXPECT_EQ(file_mode(opened->path), 0600u);
        ASSERT_TRUE(opened->writer->write_all("x\n"));
        EXPECT_EQ(read_file(opened->path), "x\n");
        // The last two cases share a folder. Without the removal, the second would append to the
        // first one's file and read "x\n" twice.
        fs::remove_all(c.expected_dir);
    }
    // The working folder belongs to the whole process, so later tests need the old one back.
    fs::current_path(cwd);
}

TEST(AppLog, UnusableFileFallsBackToStderrWithoutTryingAnotherFolder) {
    TestHome home;
    fs::path dir = home.appdata() / "vexlume" / "logs";
    fs::path tmp = home.root() / "tmp";
    fs::create_directories(tmp);
    fs::path victim = home.root() / "victim";
    write_file(victim, "");
    // `arrange` spoils the folder in one way and `error` is the exact reason expected on stderr. A
    // link at app.log gives ELOOP, the error of an open that refuses to follow links.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"a file named logs", [&] { write_file(dir, "not a folder"); },
         fmt::format(msg::kNotADir, dir.string())},
        {"app.log a symlink", [&] { fs::create_directories(dir); fs::create_symlink(victim, dir / "app.log"); },
         fmt::format(msg::kOpenFile, (dir / "app.log").string(), os_text(ELOOP))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, be it a plain file or a folder. Removing a link does
        // not touch the victim it points to.
        fs::remove_all(dir);
        c.arrange();
        auto run = run_child([&] {
            ::setenv("TMPDIR", tmp.c_str(), 1);
            vx::log::install_app_logger();
            VX_WARN("vexlume", "still logging");
            VX_WARN("elsewhere", "filtered out");
        });
        ASSERT_TRUE(WIFEXITED(run.status));
        auto lines = lines_of(run.err);
        // One line for the fall-back and one for the kept record. The warning from "elsewhere" is
        // missing because, without directives, foreign targets pass only at error.
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0], fmt::format(msg::kFallback, c.error));
        EXPECT_THAT(lines[1], ::testing::EndsWith(" WARN vexlume: still logging"));
        // TMPDIR named this folder in the child, so a second choice of place would have left
        // something in it.
        EXPECT_TRUE(fs::is_empty(tmp));
        // The link was refused, not written through.
        EXPECT_EQ(read_file(victim), "");
    }
}

TEST(AppLog, BadDirectivesAreReportedOnStderrAtStart) {
    TestHome home;
    // The variable is set in the child only, so the tests that follow in the parent do not inherit
    // it.
    auto run = run_child([] {
        ::setenv("VEXLUME_LOG", "x=loud", 1);
        vx::log::install_app_logger();
    });
    // The comparison covers all of stderr: the bad directive is reported there once, and the start
    // line goes to app.log as usual.
    EXPECT_EQ(run.err, fmt::format(msg::kInvalidDirective, "x=loud", fmt::format(msg::kUnknownLevel, "loud")) + "\n");
    fs::path log = home.appdata() / "vexlume" / "logs" / "app.log";
    EXPECT_THAT(read_file(log), ::testing::EndsWith(start_line_suffix(log)));
}

// Without any home folder: a private per-user folder in the temporary folder.
TEST(AppLog, TemporaryFolderMustBeOursAndPrivate) {
    TestHome home;
    // The other inputs stay unset, which leaves the temporary folder as the last choice.
    vx::log::LogDirInputs in;
    in.temp_dir = home.root() / "tmp";
    in.uid = ::getuid();
    // The user id in the name keeps users who share one temporary folder apart.
    fs::path dir = in.temp_dir / fmt::format("vexlume-logs-{}", in.uid);
    fs::path elsewhere = home.root() / "elsewhere";
    // A folder is accepted only as a real one without any rights for others: 0750 and 0703 are
    // both refused. So is a link, although its target is 0700.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool accepted;
    } cases[] = {
        {"made fresh", [] {}, true},
        {"already ours", [&] { ::mkdir(dir.c_str(), 0700); }, true},
        {"a symlink to a private folder", [&] { ::mkdir(elsewhere.c_str(), 0700); fs::create_symlink(elsewhere, dir); }, false},
        {"group-readable", [&] { ::mkdir(dir.c_str(), 0700); ::chmod(dir.c_str(), 0750); }, false},
        {"world-writable", [&] { ::mkdir(dir.c_str(), 0700); ::chmod(dir.c_str(), 0703); }, false},
        {"a plain file", [&] { write_file(dir, ""); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places are cleared, since the link case fills `elsewhere` as well and its mkdir
        // needs the name free.
        fs::remove_all(in.temp_dir);
        fs::remove_all(elsewhere);
        fs::create_directories(in.temp_dir);
        c.arrange();
        auto got = vx::log::log_dir(in);
        if (!c.accepted) {
            ASSERT_FALSE(got);
            // Each refusal gives the same text with the path of the folder, whichever rule was
            // broken.
            EXPECT_EQ(got.error(), fmt::format(msg::kNotPrivate, dir.string()));
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, dir);
        // Holds for the new folder and the existing one alike.
        EXPECT_EQ(file_mode(dir), 0700u);
        auto opened = vx::log::open_log_file_in(*got);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(file_mode(dir / "app.log"), 0600u);
    }
}

TEST(AppLog, TemporaryFolderOfAnotherUserIsRefused) {
    // Only root may hand a folder to another user, so the case cannot be set up otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    TestHome home;
    vx::log::LogDirInputs in;
    in.temp_dir = home.root() / "tmp";
    in.uid = ::getuid();
    fs::path dir = in.temp_dir / fmt::format("vexlume-logs-{}", in.uid);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    // The mode is already 0700, which leaves the foreign owner as the one reason for a refusal.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto got = vx::log::log_dir(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), fmt::format(msg::kNotPrivate, dir.string()));
}

TEST(AppLog, HomeIsPreferredOverTheTemporaryFolder) {
    // The inputs are added one by one and the earlier ones stay set, so each answer shows the new
    // input winning over those before it.
    vx::log::LogDirInputs in;
    in.home = "/h";
    in.temp_dir = "/tmp";
    EXPECT_EQ(vx::log::log_dir(in), fs::path("/h/.local/state/vexlume/logs"));
    in.xdg_state_home = "/s";
    EXPECT_EQ(vx::log::log_dir(in), fs::path("/s/vexlume/logs"));
    in.appdata = "";
    // An empty appdata is still taken, ahead of "/s" and "/h", and gives a relative path. log_dir
    // leaves it relative, unlike the path that open_log_file reports.
    EXPECT_EQ(vx::log::log_dir(in), fs::path("vexlume/logs"));
}

}  // namespace
