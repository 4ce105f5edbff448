// The six built-in plugins as start-up registers them (ids, names and
// descriptions of the registry, in registration order) and the two log
// handlers start-up subscribes on the event bus.
#pragma once

#include "vx/kernel/kernel.h"

#include <array>
#include <string_view>

namespace vx::plugins {

struct BuiltinPlugin {
    kernel::PluginKind kind;
    std::string_view id, name, description;
};

inline constexpr std::array<BuiltinPlugin, 6> kBuiltinPlugins{{
    {kernel::PluginKind::Llm, "plugin-llm", "DeepSeek LLM", "DeepSeek API — script analysis & storyboard generation"},
    {kernel::PluginKind::Image, "plugin-image", "FLUX Image Generator", "FLUX.1-schnell (Apache 2.0) via vexlume CLI (MIT)"},
    {kernel::PluginKind::Tts, "plugin-tts", "CosyVoice2 TTS", "CosyVoice2 zero-shot multi-lingual TTS (Apache 2.0)"},
    {kernel::PluginKind::Audio, "plugin-audio", "HTDemucs Audio Separator",
     "HTDemucs vocal/background separation via ONNX/stem-splitter-core"},
    {kernel::PluginKind::Ffmpeg, "plugin-ffmpeg", "FFmpeg Synthesis", "Video/audio merging and compositing via FFmpeg"},
    {kernel::PluginKind::Pipeline, "plugin-pipeline", "Pipeline Orchestrator",
     "State machine driving the full pipeline: script → final video"},
}};

// Builds the six plugin objects and registers them, not loaded, in table
// order; stops at the first failing registration.
std::expected<void, kernel::KernelError> register_builtin_plugins(kernel::Kernel& kernel);

// "[event] progress: {}" / "[event] task completed: {}" at INFO, target "vexlume".
void progress_log_handler(const kernel::BusEvent& event);
void task_completed_log_handler(const kernel::BusEvent& event);

// Subscribes progress_log_handler for Progress, then task_completed_log_handler
// for TaskCompleted.
void subscribe_startup_handlers(kernel::Kernel& kernel);

}  // namespace vx::plugins
