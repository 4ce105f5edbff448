// The Kernel handle: configuration, database, plugin registry and event bus
// behind the core lock, plus the load lock that lets one plugin initialise at
// a time. Copies share everything. Lock order: load lock, core lock, bus lock;
// accessors copy a value out and release the core lock before returning.
#pragma once

#include "vx/kernel/config.h"
#include "vx/kernel/db.h"
#include "vx/kernel/error.h"
#include "vx/kernel/event_bus.h"
#include "vx/kernel/plugin.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::kernel {

class WeakKernel;

class Kernel {
public:
    // Default configuration, empty registry, new bus, no database.
    Kernel();

    // Reads the optional configuration file, then opens the database at
    // "db.path" (exe folder/.vexlume/data.db when the key is absent). Holds the
    // core write lock throughout. A second call opens again and replaces the
    // handle.
    std::expected<void, KernelError> init(const std::optional<std::filesystem::path>& config_file = std::nullopt);

    // Registry (ids are the registered ids, not what plugins report).
    std::expected<void, KernelError> register_plugin(PluginHandle plugin, std::string id, std::string name,
                                                     std::string description);
    std::expected<void, KernelError> ensure_plugin_loaded(std::string_view id);
    std::expected<void, KernelError> unload_plugin(std::string_view id);
    std::optional<PluginHandle> get_plugin(std::string_view id) const;
    std::vector<PluginInfo> list_plugins() const;  // no order promised

    // Accessors: copies; none when absent.
    std::optional<std::string> config_value(std::string_view key) const;
    std::optional<Db> db() const;

    // Event bus.
    void subscribe(const KernelEvent& kind, EventHandler handler);
    EventBus event_bus() const;

    WeakKernel weak() const;
    bool same_kernel(const Kernel& other) const { return core_ == other.core_; }

private:
    struct Core;
    struct LoadLock;
    Kernel(std::shared_ptr<Core> core, std::shared_ptr<LoadLock> load) : core_(std::move(core)), load_(std::move(load)) {}
    bool is_loaded(std::string_view id) const;

    std::shared_ptr<Core> core_;
    std::shared_ptr<LoadLock> load_;
    friend class WeakKernel;
};

// A reference to a kernel that does not keep it alive. Plugins hold one, so
// that kernel → registry → plugin → kernel does not form a cycle.
class WeakKernel {
public:
    WeakKernel() = default;
    std::optional<Kernel> lock() const;

private:
    friend class Kernel;
    std::weak_ptr<Kernel::Core> core_;
    std::weak_ptr<Kernel::LoadLock> load_;
};

}  // namespace vx::kernel
