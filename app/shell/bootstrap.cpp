// bootstrap_kernel and its start-up form (vx/app/bootstrap.h). It runs once,
// before any command, window or server exists, so nothing contends for the
// kernel meanwhile.
#include "vx/app/bootstrap.h"

#include "vx/app/shell_messages.h"
#include "vx/json.h"
#include "vx/kernel/config.h"
#include "vx/kernel/db.h"
#include "vx/log.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace vx::app {

std::vector<PluginEntry> builtin_plugin_entries(BuiltinPluginFactories f) {
    return {
        {"plugin-llm", "DeepSeek LLM", "DeepSeek API — script analysis & storyboard generation", std::move(f.llm)},
        {"plugin-image", "FLUX Image Generator", "FLUX.1-schnell (Apache 2.0) via vexlume CLI (MIT)",
         std::move(f.image)},
        {"plugin-tts", "CosyVoice2 TTS", "CosyVoice2 zero-shot multi-lingual TTS (Apache 2.0)", std::move(f.tts)},
        {"plugin-audio", "HTDemucs Audio Separator",
         "HTDemucs vocal/background separation via ONNX/stem-splitter-core", std::move(f.audio)},
        {"plugin-ffmpeg", "FFmpeg Synthesis", "Video/audio merging and compositing via FFmpeg", std::move(f.ffmpeg)},
        {"plugin-pipeline", "Pipeline Orchestrator", "State machine driving the full pipeline: script → final video",
         std::move(f.pipeline)},
    };
}

void progress_log_handler(const kernel::BusEvent& event) {
    VX_INFO("vexlume", msg::kEventProgress, vx::json::write(event.payload));
}

void task_completed_log_handler(const kernel::BusEvent& event) {
    VX_INFO("vexlume", msg::kEventTaskCompleted, vx::json::write(event.payload));
}

std::expected<kernel::Kernel, BootstrapError> bootstrap_kernel(const std::vector<PluginEntry>& plugins) {
    kernel::Kernel k;
    if (auto ok = k.init(); !ok) return std::unexpected(BootstrapError{BootstrapError::Kind::Kernel, ok.error().display()});
    for (const auto& entry : plugins) {
        if (!entry.make)
            return std::unexpected(BootstrapError{BootstrapError::Kind::Fatal,
                                                  fmt::format("no constructor for plugin {}", entry.id)});
        auto plugin = entry.make(k);
        if (!plugin) return std::unexpected(BootstrapError{BootstrapError::Kind::Fatal, plugin.error()});
        if (auto ok = k.register_plugin(std::move(*plugin), entry.id, entry.name, entry.description); !ok)
            return std::unexpected(BootstrapError{BootstrapError::Kind::Kernel, ok.error().display()});
    }
    k.subscribe(kernel::KernelEvent{kernel::KernelEvent::Kind::Progress, {}}, progress_log_handler);
    k.subscribe(kernel::KernelEvent{kernel::KernelEvent::Kind::TaskCompleted, {}}, task_completed_log_handler);
    if (vx::log::enabled(vx::log::Level::Info, "vexlume"))
        VX_INFO("vexlume", msg::kPluginsRegistered, k.list_plugins().size());
    return k;
}

kernel::Kernel bootstrap_kernel_or_exit(const std::vector<PluginEntry>& plugins) {
    auto k = bootstrap_kernel(plugins);
    if (k) return std::move(*k);
    if (k.error().kind == BootstrapError::Kind::Kernel) {
        VX_ERROR("vexlume", msg::kKernelFailed, k.error().text);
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
