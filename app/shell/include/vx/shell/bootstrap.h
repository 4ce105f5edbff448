// The start-up step that makes the process's one Kernel: create and initialise
// it (database open), register the built-in plugins without loading them,
// subscribe the two start-up log handlers and log the count. The plugin table,
// the plugin objects and the handlers are plugins/builtin's.
#pragma once

#include "vx/kernel/kernel.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vx::app {

struct BootstrapError {
    enum class Kind { Kernel, Fatal };
    Kind kind = Kind::Kernel;
    std::string text;  // Kernel: the KernelError's display text; Fatal: the registrar's text
};

// Registers the plugins on the fresh kernel. The program's own is
// builtin_plugins() (plugins/builtin: the six built-in plugins, not loaded);
// tests hand in stand-ins.
using PluginRegistrar = std::function<std::expected<void, BootstrapError>(kernel::Kernel&)>;
PluginRegistrar builtin_plugins();

// Every step in order; the first failure ends the bootstrap.
std::expected<kernel::Kernel, BootstrapError> bootstrap_kernel(const PluginRegistrar& registrar = builtin_plugins());

// The start-up form: on a kernel failure logs "Failed to initialize kernel: {}"
// and exits with code 1; on a fatal failure writes it on standard error (and
// the log) and exits with code 101.
kernel::Kernel bootstrap_kernel_or_exit(const PluginRegistrar& registrar = builtin_plugins());

// The kernel database file as the kernel will open it: the configuration's
// "db.path" with "~/" expanded, else ".vexlume/data.db" beside the executable.
// The data-home redirect reads it before the kernel exists.
std::filesystem::path kernel_db_path();

}  // namespace vx::app
