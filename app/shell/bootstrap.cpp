// bootstrap_kernel and its start-up form (vx/shell/bootstrap.h). It runs once,
// before any command, window or server exists, so nothing contends for the
// kernel meanwhile.
#include "vx/shell/bootstrap.h"

#include "vx/shell/shell_messages.h"
#include "vx/kernel/config.h"
#include "vx/kernel/db.h"
#include "vx/log.h"
#include "vx/paths.h"
#include "vx/plugins/builtin.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace vx::app {

PluginRegistrar builtin_plugins() {
    return [](kernel::Kernel& k) -> std::expected<void, BootstrapError> {
        if (auto ok = plugins::register_builtin_plugins(k); !ok)
            return std::unexpected(BootstrapError{BootstrapError::Kind::Kernel, ok.error().display()});
        return {};
    };
}

std::expected<kernel::Kernel, BootstrapError> bootstrap_kernel(const PluginRegistrar& registrar) {
    kernel::Kernel k;
    if (auto ok = k.init(); !ok) return std::unexpected(BootstrapError{BootstrapError::Kind::Kernel, ok.error().display()});
    if (auto ok = registrar(k); !ok) return std::unexpected(std::move(ok.error()));
    plugins::subscribe_startup_handlers(k);
    if (vx::log::enabled(vx::log::Level::Info, "vexlume"))
        VX_INFO("vexlume", msg::kPluginsRegistered, k.list_plugins().size());
    return k;
}

kernel::Kernel bootstrap_kernel_or_exit(const PluginRegistrar& registrar) {
    auto k = bootstrap_kernel(registrar);
    if (k) return std::move(*k);
    if (k.error().kind == BootstrapError::Kind::Kernel) {
        // On the terminal too: a start from a shell would otherwise end without a word.
        VX_ERROR("vexlume", msg::kKernelFailed, k.error().text);
        fmt::print(stderr, "{}\n", fmt::format(msg::kKernelFailed, k.error().text));
        std::exit(1);
    }
    VX_ERROR("vexlume", "{}", k.error().text);
    std::fprintf(stderr, "%s\n", k.error().text.c_str());
    std::exit(101);
}

fs::path kernel_db_path() {
    if (auto p = kernel::config_get(kernel::default_config(), "db.path"))
        return fs::path(kernel::db_expand_home(*p));
    fs::path exe = vx::paths::executable_path();
    return (exe.empty() ? fs::path(".") : exe.parent_path()) / ".vexlume" / "data.db";
}

}  // namespace vx::app
