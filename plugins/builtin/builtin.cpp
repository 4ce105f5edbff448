// Registration of the built-in plugins in table order and the two start-up
// event subscriptions, whose handlers only write a log line.
#include "vx/plugins/builtin.h"

#include "vx/image_generate/text_to_image.h"
#include "vx/image_i2i/image_to_image.h"
#include "vx/image_pulid_gen/pulid_text_to_image.h"
#include "vx/json.h"
#include "vx/log.h"
#include "vx/plugins/audio.h"
#include "vx/plugins/cosyvoice.h"
#include "vx/plugins/ffmpeg.h"
#include "vx/plugins/image.h"
#include "vx/plugins/llm.h"
#include "vx/plugins/pipeline.h"

namespace vx::plugins {

namespace {
// Makes the object for one table row. The LLM and pipeline plugins get the kernel they are
// registered on; the others are built without it.
kernel::PluginHandle build(kernel::PluginKind kind, const kernel::Kernel& k) {
    using kernel::make_plugin_handle;
    switch (kind) {
        case kernel::PluginKind::Llm: return make_plugin_handle(std::make_shared<LlmPlugin>(attach_kernel(LlmPlugin(), k)));
        // The calls nest from the inside: the text-to-image pipelines are passed to the PuLID
        // step, and its result to the image-to-image step.
        case kernel::PluginKind::Image:
            return make_plugin_handle<ImagePlugin>(image_paths_from_env(image::i2i::image_to_image_pipelines(
                image::pulid_gen::pulid_text_to_image_pipelines(image::generate::text_to_image_pipelines()))));
        case kernel::PluginKind::Tts: return make_plugin_handle(cosyvoice_plugin_new());
        case kernel::PluginKind::Audio: return make_plugin_handle(std::make_shared<AudioPlugin>());
        case kernel::PluginKind::Ffmpeg: return make_plugin_handle(std::make_shared<FfmpegPlugin>());
        case kernel::PluginKind::Pipeline: break;
    }
    // The Pipeline case breaks out of the switch to reach this return, so the function ends in a
    // return on each path.
    return make_plugin_handle(std::make_shared<PipelinePlugin>(k));
}
}  // namespace

std::expected<void, kernel::KernelError> register_builtin_plugins(kernel::Kernel& k) {
    for (const auto& p : kBuiltinPlugins) {
        // The object is built before register_plugin runs, so lines logged while building come
        // ahead of its registration line. Plugins registered before a failure stay registered, and
        // a second call on the same kernel fails at the first row.
        auto ok = k.register_plugin(build(p.kind, k), std::string(p.id), std::string(p.name), std::string(p.description));
        if (!ok) return ok;
    }
    return {};
}

void progress_log_handler(const kernel::BusEvent& event) {
    // The payload is logged as JSON text, so its fields need not be known here.
    VX_INFO("vexlume", "[event] progress: {}", vx::json::write(event.payload));
}

void task_completed_log_handler(const kernel::BusEvent& event) {
    VX_INFO("vexlume", "[event] task completed: {}", vx::json::write(event.payload));
}

void subscribe_startup_handlers(kernel::Kernel& k) {
    k.subscribe({kernel::KernelEvent::Kind::Progress}, progress_log_handler);
    k.subscribe({kernel::KernelEvent::Kind::TaskCompleted}, task_completed_log_handler);
}

}  // namespace vx::plugins
