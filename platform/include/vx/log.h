// The program's structured logger: records with a level, a target (the module
// path, "vexlume", "vexlume::mcp", "vexlume_kernel::db"), a message and fields,
// filtered by `target=level` directives and written with one write per record.
// The application log file (app.log with its rotation) is set up by
// open_log_file / install_app_logger; tests may install any sink.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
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
    // Parses "a=debug,b::c=warn,info". Invalid directives are reported through
    // `report` (one text each) and skipped.
    static Filter parse(std::string_view spec, std::vector<std::string>* report = nullptr);
    void add(Directive d) { directives_.push_back(std::move(d)); }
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

// Installs the process-wide logger. Until then nothing is logged.
void install(Filter filter, std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
// The line that write() would produce (time stamp, level, target, message, fields).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields = {});

// ---- the application log file ----

// Shared handle on the open app.log: copies share one descriptor and one mutex.
class LogFileWriter final : public Sink {
public:
    explicit LogFileWriter(int fd);
    std::expected<size_t, std::string> write_all(std::string_view bytes) override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The log folder: $APPDATA/vexlume/logs when APPDATA is set; otherwise
// ${XDG_STATE_HOME:-~/.local/state}/vexlume/logs; with no home folder at all,
// a per-user temporary folder "vexlume-logs-<uid>".
std::expected<std::filesystem::path, std::string> log_dir();

struct OpenedLog {
    std::shared_ptr<LogFileWriter> writer;
    std::filesystem::path path;
};
// Creates the folder, rotates an app.log above 8 MiB to app.prev.log, opens app.log.
std::expected<OpenedLog, std::string> open_log_file();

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
