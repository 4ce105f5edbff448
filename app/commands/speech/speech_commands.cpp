// The rows of the kernel speech plugin: voices, synthesis, streamed synthesis.
#include "vx/command/rows.h"

#include "vx/generate/plugin_tasks.h"
#include "vx/requests/speech.h"

namespace vx::command {

// Builds the table that ties the speech command names to the generate functions, which do the work
// on the kernel passed in. The request is moved on, so a lambda must not use `params` after the
// call.
Rows speech_commands() {
    using namespace vx::app;
    using kernel::Kernel;
    Rows t;
    t.push_back(command(
        "list_voices", A, [](const Call&, Kernel* k) { return generate::list_voices(*k); }, kernel_arg()));
    t.push_back(command(
        "synthesize_tts", A,
        [](const Call&, Kernel* k, TTSRequest& params) { return generate::synthesize_tts(*k, std::move(params)); },
        kernel_arg(), req<TTSRequest>("params")));
    // The Chan entry fills the ChannelSender parameter, so it must stay last, as in the lambda.
    t.push_back(command(
        "synthesize_tts_stream", A,
        [](const Call&, Kernel* k, TTSRequest& params, ChannelSender& channel) {
            return generate::synthesize_tts_stream(*k, std::move(params), channel);
        },
        kernel_arg(), req<TTSRequest>("params"), Chan{"channel"}));
    return t;
}

}  // namespace vx::command
