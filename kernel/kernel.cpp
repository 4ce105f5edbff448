// The kernel core and its operations: initialisation, the lazy plugin
// registry (register, load on first use, unload), the accessors and the
// kernel side of subscribe. std::shared_mutex stands for the core's read-write
// lock and std::mutex for the load lock, which guards no data.
#include "vx/kernel/kernel.h"

#include "vx/kernel/kernel_messages.h"
#include "vx/log.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vx::kernel {

namespace {
// Holds a kernel's state in one shared core behind a read-write lock, with a separate mutex that
// lets one plugin load run at a time. init applies the config file and then opens the database;
// until it succeeds, db() is empty. Plugins are registered unloaded, and ensure_plugin_loaded
// initialises one when it is first needed. Readers take the shared lock and return by value, so no
// reference into the core outlives the lock.
struct PluginSlot {
    PluginHandle plugin;
    std::string id, name, version, description;
    bool loaded = false;
};

// Puts the database beside the executable: /opt/app/vx gives /opt/app/.vexlume/data.db. The
// home-style path is returned when the /proc link cannot be read.
std::string default_db_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return "~/.vexlume/data.db";
    return (exe.parent_path() / ".vexlume" / "data.db").string();
}
}  // namespace

struct Kernel::Core {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, PluginSlot> registry;
    EventBus event_bus;
    Config config = default_config();
    std::optional<Db> db;
};

struct Kernel::LoadLock {
    std::mutex mutex;
};

Kernel::Kernel() : core_(std::make_shared<Core>()), load_(std::make_shared<LoadLock>()) {}

std::expected<void, KernelError> Kernel::init(const std::optional<std::filesystem::path>& config_file) {
    std::unique_lock lock(core_->lock);
    if (config_file) {
        if (auto loaded = load_config_file(core_->config, *config_file); !loaded)
            return std::unexpected(KernelError::config(fmt::format(msg::kFailedToLoadConfig, loaded.error())));
    }
    // Read after the config file, which may change db.path. config_get is called directly because
    // the exclusive lock is already held; config_value would lock the same non-recursive mutex
    // again.
    std::string path = config_get(core_->config, "db.path").value_or(default_db_path());
    auto db = db_open(path);
    if (!db) return std::unexpected(KernelError::database(db.error()));
    core_->db = std::move(*db);
    VX_INFO(msg::kTarget, msg::kKernelInitialized);
    return {};
}

std::expected<void, KernelError> Kernel::register_plugin(PluginHandle plugin, std::string id, std::string name,
                                                         std::string description) {
    std::unique_lock lock(core_->lock);
    // A duplicate id is refused and the first registration stays. id is copied into the slot
    // because it is needed again as the map key and for the log.
    if (core_->registry.contains(id)) return std::unexpected(KernelError::plugin(id, std::string(msg::kAlreadyRegistered)));
    PluginSlot slot{std::move(plugin), id, std::move(name), "0.1.0", std::move(description), false};
    core_->registry.emplace(id, std::move(slot));
    VX_INFO(msg::kTarget, msg::kPluginRegistered, id);
    return {};
}

bool Kernel::is_loaded(std::string_view id) const {
    std::shared_lock lock(core_->lock);
    auto it = core_->registry.find(std::string(id));
    return it != core_->registry.end() && it->second.loaded;
}

std::expected<void, KernelError> Kernel::ensure_plugin_loaded(std::string_view id) {
    if (is_loaded(id)) return {};
    // Taken before the core lock, and held alone while initialize runs, so a plugin can use the
    // kernel's accessors from there. It must not call ensure_plugin_loaded for another unloaded
    // plugin, which would lock this non-recursive mutex again.
    std::lock_guard load(load_->mutex);
    if (is_loaded(id)) return {};  // another caller finished this load while we waited
    auto handle = get_plugin(id);
    if (!handle) return std::unexpected(KernelError::plugin(std::string(id), std::string(msg::kNotRegistered)));
    if (auto ok = handle->plugin()->initialize(); !ok) return std::unexpected(std::move(ok.error()));
    std::unique_lock lock(core_->lock);
    // The core lock was released during initialize, so the slot is looked up afresh. A failed
    // initialize has already returned, leaving loaded false for a later call to retry.
    auto it = core_->registry.find(std::string(id));
    if (it != core_->registry.end()) it->second.loaded = true;
    VX_INFO(msg::kTarget, msg::kPluginLoaded, id);
    return {};
}

std::expected<void, KernelError> Kernel::unload_plugin(std::string_view id) {
    std::unique_lock lock(core_->lock);
    auto it = core_->registry.find(std::string(id));
    if (it != core_->registry.end()) {
        // Runs under the exclusive core lock, so shutdown must not call back into the kernel's
        // accessors. If it fails, the plugin stays marked as loaded.
        auto done = it->second.plugin->shutdown();
        if (!done) return std::unexpected(KernelError::plugin(std::string(id), done.error().display()));
        it->second.loaded = false;
    }
    VX_INFO(msg::kTarget, msg::kPluginUnloaded, id);
    return {};
}

std::optional<PluginHandle> Kernel::get_plugin(std::string_view id) const {
    std::shared_lock lock(core_->lock);
    auto it = core_->registry.find(std::string(id));
    if (it == core_->registry.end()) return std::nullopt;
    return it->second.plugin;
}

std::vector<PluginInfo> Kernel::list_plugins() const {
    std::shared_lock lock(core_->lock);
    std::vector<PluginInfo> out;
    out.reserve(core_->registry.size());
    for (const auto& [_, s] : core_->registry) out.push_back({s.id, s.name, s.version, s.description, s.loaded});
    return out;
}

std::optional<std::string> Kernel::config_value(std::string_view key) const {
    std::shared_lock lock(core_->lock);
    return config_get(core_->config, key);
}

std::optional<Db> Kernel::db() const {
    std::shared_lock lock(core_->lock);
    return core_->db;
}

void Kernel::subscribe(const KernelEvent& kind, EventHandler handler) {
    std::unique_lock lock(core_->lock);
    core_->event_bus.subscribe(kind, std::move(handler));
}

EventBus Kernel::event_bus() const {
    std::shared_lock lock(core_->lock);
    return core_->event_bus;
}

WeakKernel Kernel::weak() const {
    WeakKernel w;
    w.core_ = core_;
    w.load_ = load_;
    return w;
}

// Both parts must still be alive; the result then shares the existing core and load mutex instead
// of starting a new kernel.
std::optional<Kernel> WeakKernel::lock() const {
    auto core = core_.lock();
    auto load = load_.lock();
    if (!core || !load) return std::nullopt;
    return Kernel(std::move(core), std::move(load));
}

}  // namespace vx::kernel
