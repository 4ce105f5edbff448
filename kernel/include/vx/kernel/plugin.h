// The plugin interface of the kernel, the kind tag of a plugin handle and the
// listing record. The six kinds' own operations are declared with their
// implementations under plugins/; the kernel only calls the common ones.
#pragma once

#include "vx/kernel/error.h"

#include <expected>
#include <memory>
#include <string>

namespace vx::kernel {

// Every operation may be called from several threads at once; a plugin guards
// its own state. initialize/shutdown block their caller until done.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string id() const = 0;
    virtual std::string name() const = 0;
    virtual std::string version() const { return "0.1.0"; }
    virtual std::string description() const = 0;
    virtual std::expected<void, KernelError> initialize() = 0;
    // Runs under the kernel's core write lock: must not call back into the kernel.
    virtual std::expected<void, KernelError> shutdown() = 0;
    virtual std::expected<void, KernelError> noop() { return {}; }
};

enum class PluginKind { Llm, Image, Tts, Audio, Ffmpeg, Pipeline };

// A shared handle to one plugin object, tagged with its kind. A kind class
// declares `static constexpr PluginKind kKind`; as<K>() hands it out only when
// the tag and the object agree.
class PluginHandle {
public:
    PluginHandle(PluginKind kind, std::shared_ptr<Plugin> plugin) : kind_(kind), plugin_(std::move(plugin)) {}

    PluginKind kind() const { return kind_; }
    const std::shared_ptr<Plugin>& plugin() const { return plugin_; }
    Plugin* operator->() const { return plugin_.get(); }

    template <class K>
    std::shared_ptr<K> as() const {
        if (kind_ != K::kKind) return nullptr;
        return std::dynamic_pointer_cast<K>(plugin_);
    }

private:
    PluginKind kind_;
    std::shared_ptr<Plugin> plugin_;
};

template <class K>
PluginHandle make_plugin_handle(std::shared_ptr<K> plugin) {
    return PluginHandle(K::kKind, std::move(plugin));
}

// The listing record of one registry entry.
struct PluginInfo {
    std::string id, name, version, description;
    bool loaded = false;
    bool operator==(const PluginInfo&) const = default;
};

}  // namespace vx::kernel
