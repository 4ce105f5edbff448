// The program's structured logger: records with a level, a target (the module
// path, "vexlume", "vexlume::mcp", "vexlume_kernel::db"), a message and fields,
// filtered by `target=level` directives and written with one write per record.
// The application log file (app.log with its rotation) is set up by
// open_log_file / install_app_logger; tests may install any sink.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
    std::string_view key;
    std::string value;
};

// One directive: records whose target is `target` or lies below it
// ("vexlume" covers "vexlume::mcp", not "vexlumex") pass from `level` up.
// An empty target matches every target.
struct Directive {
    std::string target;
    Level level = Level::Error;
};

// A filter of directives; the longest matching target decides.
class Filter {
public:
    Filter() = default;
    explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}
    // Parses "a=debug,b::c=warn,info": comma-separated `target=level`, a bare
    // level (the default for every target) or a bare target (every level of it).
    // Levels: off, error, warn, info, debug, trace (any case). Empty items are
    // ignored; invalid directives are reported through `report` (one text each)
    // and skipped.
    static Filter parse(std::string_view text, std::vector<std::string>* report = nullptr);
    void add(Directive d) { directives_.push_back(std::move(d)); }
    // The longest matching target decides; of equal ones the later added.
    // No matching directive: nothing passes.
    bool enabled(Level level, std::string_view target) const;
    bool empty() const { return directives_.empty(); }
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// Where formatted lines go. write_all gets one whole line (with its "\n").
class Sink {
public:
    virtual ~Sink() = default;
    virtual std::expected<size_t, std::string> write_all(std::string_view bytes) = 0;
};

// Standard error as a sink (one locked write per line, never closed).
std::shared_ptr<Sink> stderr_sink();

// Installs (or replaces) the process-wide logger. Until then nothing is logged.
// A failed write is reported on standard error and the record dropped.
void install(Filter filter, std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
// The line that write() would produce: UTC time stamp with microseconds, the
// level padded to five, "target:", the message, then " key=value" per field;
// control characters in message and values are escaped so a record stays one line.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields = {});

// ---- the application log file ----

// Shared handle on the open app.log: copies share one descriptor and one mutex.
// write_all writes the whole line under the mutex (again after EINTR or a
// partial write; a write that takes no bytes fails). Owns and closes `fd`.
class LogFileWriter final : public Sink {
public:
    explicit LogFileWriter(int fd);
    std::expected<size_t, std::string> write_all(std::string_view bytes) override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// What the log folder is chosen from; log_dir_inputs() reads it from this
// process (environment, password database, temporary folder, uid).
struct LogDirInputs {
    std::optional<std::string> appdata;         // APPDATA, when set (even empty)
    std::optional<std::string> xdg_state_home;  // XDG_STATE_HOME, when absolute
    std::optional<std::string> home;            // HOME, else the passwd entry's
    std::filesystem::path temp_dir;
    unsigned uid = 0;
};
LogDirInputs log_dir_inputs();

// The log folder: $APPDATA/vexlume/logs when APPDATA is set (empty: relative
// to the current folder); otherwise ${XDG_STATE_HOME:-~/.local/state}/vexlume/logs;
// with no home folder at all, the per-user folder "vexlume-logs-<uid>" in the
// temporary folder, made 0700 here and refused when it is not ours, is a
// symlink or is open to group or others. Nothing else is created here.
std::expected<std::filesystem::path, std::string> log_dir(const LogDirInputs& in);
std::expected<std::filesystem::path, std::string> log_dir();

struct OpenedLog {
    std::shared_ptr<LogFileWriter> writer;
    std::filesystem::path path;
};
// Creates the folder with its parents, moves an app.log above 8 MiB to
// app.prev.log (failures ignored) and opens app.log to append (0600, links not
// followed, regular files only). `path` is absolute.
std::expected<OpenedLog, std::string> open_log_file_in(const std::filesystem::path& dir);
std::expected<OpenedLog, std::string> open_log_file();

// An app.log larger than this (8 MiB) is moved aside when it is opened.
inline constexpr std::uintmax_t kRotateAbove = 8u * 1024 * 1024;

// The start-up filter from the value of VEXLUME_LOG (nullopt: unset): its
// directives, or "error" when it gives none, then vexlume=debug and
// vexlume_kernel=debug.
Filter app_filter(std::optional<std::string_view> env, std::vector<std::string>* report = nullptr);

// The start-up step: filter from VEXLUME_LOG ("error" when it gives nothing)
// plus vexlume=debug and vexlume_kernel=debug, then app.log or stderr.
void install_app_logger();

}  // namespace vx::log

#define VX_LOG_AT(lvl, target, ...)                                                   \
    do {                                                                              \
        if (::vx::log::enabled(lvl, target))                                          \
            ::vx::log::write(lvl, target, ::fmt::format(__VA_ARGS__));                \
    } while (0)
#define VX_ERROR(target, ...) VX_LOG_AT(::vx::log::Level::Error, target, __VA_ARGS__)
#define VX_WARN(target, ...) VX_LOG_AT(::vx::log::Level::Warn, target, __VA_ARGS__)
#define VX_INFO(target, ...) VX_LOG_AT(::vx::log::Level::Info, target, __VA_ARGS__)
#define VX_DEBUG(target, ...) VX_LOG_AT(::vx::log::Level::Debug, target, __VA_ARGS__)
#define VX_TRACE(target, ...) VX_LOG_AT(::vx::log::Level::Trace, target, __VA_ARGS__)
