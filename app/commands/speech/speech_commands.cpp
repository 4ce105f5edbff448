// The rows of the kernel speech plugin: voices, synthesis, streamed synthesis
// (not built yet).
#include "vx/command/rows.h"

#include "vx/requests/speech.h"

namespace vx::command {

Rows speech_commands() {
    using namespace vx::app;
    Rows t;
    t.push_back(command("list_voices", A, todo, kernel_arg()));
    t.push_back(command("synthesize_tts", A, todo, kernel_arg(), req<TTSRequest>("params")));
    t.push_back(command("synthesize_tts_stream", A, todo, kernel_arg(), req<TTSRequest>("params"),
                        Chan{"channel"}));
    return t;
}

}  // namespace vx::command
