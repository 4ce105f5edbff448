// The kernel plugin commands: load on demand, look the plugin up by its
// registered id and kind, run the operation holding only the plugin's shared
// handle (no kernel lock), and relay what it reports under a fresh task id.
#include "vx/generate/plugin_tasks.h"

#include "vx/generate/generate_messages.h"
#include "vx/plugins/image.h"
#include "vx/records/generation_records.h"
#include "vx/uuid.h"

#include <fmt/format.h>

namespace vx::app::generate {

namespace {

using Failure = std::unexpected<std::string>;

// The load and the lookup both go by these ids, so they must equal the ids under which the plugins
// are registered.
constexpr std::string_view kTtsId = "plugin-tts";
constexpr std::string_view kImageId = "plugin-image";

// Separates a plugin that is absent from one that is registered under the id but is of another
// kind. The shared pointer it returns keeps the plugin alive while the caller runs a long
// operation on it.
template <class K>
std::expected<std::shared_ptr<K>, std::string> lookup(const kernel::Kernel& kernel, std::string_view id,
                                                      std::string_view not_loaded, std::string_view wrong_type) {
    auto handle = kernel.get_plugin(id);
    if (!handle) return Failure(std::string(not_loaded));
    auto plugin = handle->as<K>();
    if (!plugin) return Failure(std::string(wrong_type));
    return plugin;
}

auto tts_plugin(const kernel::Kernel& kernel) {
    return lookup<plugins::TtsPlugin>(kernel, kTtsId, msg::kTtsNotLoaded, msg::kTtsWrongType);
}

// The id is made after the audio exists and is stored in no table here, so it is a label for the
// reply and not something to poll.
vx::Json tts_reply(const plugins::TtsAudio& audio) {
    return vx::to_json_value(records::TtsResult{vx::uuid_v4(), audio.audio_path, audio.duration_ms, std::nullopt});
}

}  // namespace

// Success says nothing about the plugin's kind. Callers still go through lookup, which checks it.
std::expected<void, std::string> run_kernel_plugin_task(kernel::Kernel& kernel, std::string_view id) {
    auto loaded = kernel.ensure_plugin_loaded(id);
    if (!loaded) return Failure(fmt::format(msg::kPluginLoadFailed, id, loaded.error().display()));
    return {};
}

std::string chunk_text(const plugins::TtsStreamChunk& chunk) {
    vx::Json pcm = vx::Json::array();
    // Samples are written as plain JSON integers: the samples 0 and -5 become "pcm":[0,-5].
    for (int16_t s : chunk.pcm) pcm.push_back(s);
    return vx::json::write({{"sample_rate", chunk.sample_rate}, {"pcm", std::move(pcm)}, {"finished", chunk.finished}});
}

// No load is requested here, unlike in the synthesis commands, so a kernel that has no handle for
// the plugin gives the not-loaded text.
PluginReply list_voices(const kernel::Kernel& kernel) {
    auto tts = tts_plugin(kernel);
    if (!tts) return Failure(tts.error());
    return vx::to_json_value((*tts)->list_voices());
}

PluginReply synthesize_tts(kernel::Kernel& kernel, records::TTSRequest request) {
    if (auto ok = run_kernel_plugin_task(kernel, kTtsId); !ok) return Failure(ok.error());
    auto tts = tts_plugin(kernel);
    if (!tts) return Failure(tts.error());
    auto audio = (*tts)->synthesize(std::move(request));
    if (!audio) return Failure(fmt::format(msg::kTtsFailed, audio.error().display()));
    return tts_reply(*audio);
}

PluginReply synthesize_tts_stream(kernel::Kernel& kernel, records::TTSRequest request, ChannelSender channel) {
    if (auto ok = run_kernel_plugin_task(kernel, kTtsId); !ok) return Failure(ok.error());
    auto tts = tts_plugin(kernel);
    if (!tts) return Failure(tts.error());
    // The sink is moved into the plugin call, so it holds its own copy of the channel.
    plugins::TtsChunkSink sink = [channel](plugins::TtsStreamChunk chunk) {
        try {
            // The chunk text is wrapped as a JSON string value, so the receiver gets a string that
            // it has to parse, not an object.
            channel.send(vx::Json(chunk_text(chunk)));
        } catch (...) {  // a lost chunk must not end the synthesis
        }
    };
    // The reply is built after the stream call has returned. A chunk lost on the way does not show
    // in it.
    auto audio = (*tts)->synthesize_stream(std::move(request), std::move(sink));
    if (!audio) return Failure(fmt::format(msg::kTtsStreamFailed, audio.error().display()));
    return tts_reply(*audio);
}

PluginReply t2i(kernel::Kernel& kernel, const LegacyT2IRequest& request) {
    if (auto ok = run_kernel_plugin_task(kernel, kImageId); !ok) return Failure(ok.error());
    auto image = lookup<plugins::ImagePlugin>(kernel, kImageId, msg::kImageNotLoaded, msg::kImageWrongType);
    if (!image) return Failure(image.error());
    records::T2IRequest job;
    job.prompt = request.prompt;
    // The two sizes default separately: a width of 512 with no height gives 512 × 1024. A size
    // that is present is passed on unchecked, zero included.
    job.width = request.width.value_or(1024);
    job.height = request.height.value_or(1024);
    job.steps = 4;
    job.cfg_scale = 1.0f;
    // Generation runs inside the call, so the ticket can say "completed" as soon as it is handed
    // out.
    auto made = (*image)->generate(job);
    if (!made) return Failure(fmt::format(msg::kImageFailed, made.error().display()));
    return vx::to_json_value(records::TaskTicket{vx::uuid_v4(), "completed"});
}

PluginReply t2v() { return vx::to_json_value(records::TaskTicket{vx::uuid_v4(), "pending"}); }

}  // namespace vx::app::generate
