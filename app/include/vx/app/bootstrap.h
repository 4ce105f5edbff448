// The start-up step that makes the process's one Kernel: create and initialise
// it (database open), register the built-in plugins without loading them,
// subscribe the two log handlers and log the count. The plugin objects come
// from plugins/ through PluginEntry::make; the registration table is here.
#pragma once

#include "vx/kernel/kernel.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vx::app {

struct PluginEntry {
    std::string id, name, description;
    // Builds the plugin object; a failure text stops start-up at once
    // (an object that cannot exist, such as an HTTP client that cannot be made).
    std::function<std::expected<kernel::PluginHandle, std::string>(const kernel::Kernel&)> make;
};

// The constructors of the six built-in plugin objects, supplied by plugins/.
struct BuiltinPluginFactories {
    std::function<std::expected<kernel::PluginHandle, std::string>(const kernel::Kernel&)> llm, image, tts, audio,
        ffmpeg, pipeline;
};
// The six registrations in their order (llm, image, tts, audio, ffmpeg,
// pipeline) with their ids, names and descriptions.
std::vector<PluginEntry> builtin_plugin_entries(BuiltinPluginFactories factories);

struct BootstrapError {
    enum class Kind { Kernel, Fatal };
    Kind kind = Kind::Kernel;
    std::string text;  // Kernel: the KernelError's display text; Fatal: the plugin's text
};

// Every step in order; the first failure ends the bootstrap.
std::expected<kernel::Kernel, BootstrapError> bootstrap_kernel(const std::vector<PluginEntry>& plugins);

// The start-up form: on a kernel failure logs "Failed to initialize kernel: {}"
// and exits with code 1; on a fatal plugin failure writes it on standard
// error (and the log) and exits with code 101.
kernel::Kernel bootstrap_kernel_or_exit(const std::vector<PluginEntry>& plugins);

// The two handlers the bootstrap subscribes (payload written as JSON text).
void progress_log_handler(const kernel::BusEvent& event);
void task_completed_log_handler(const kernel::BusEvent& event);

// The kernel database file as the kernel will open it: the configuration's
// "db.path" with "~/" expanded, else ".vexlume/data.db" beside the executable.
// The data-home redirect reads it before the kernel exists.
std::filesystem::path kernel_db_path();

}  // namespace vx::app
