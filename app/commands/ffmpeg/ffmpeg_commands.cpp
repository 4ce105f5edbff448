// The rows of finding ffmpeg and setting its path.
#include "vx/command/rows.h"

#include "vx/ffmpeg/discovery.h"

namespace vx::command {

// Builds the two rows that make the discovery commands callable by name; probe_ffmpeg takes no
// arguments, while set_ffmpeg_path gets the kernel and a required "path" string.
Rows ffmpeg_commands() {
    using kernel::Kernel;
    using Str = std::string;
    Rows t;
    t.push_back(command("probe_ffmpeg", A, [](const Call&) -> Reply {
        return vx::app::ffmpeg::commands::probe_ffmpeg();
    }));
    t.push_back(command(
        "set_ffmpeg_path", A,
        [](const Call&, Kernel* k, Str& path) {
            return vx::app::ffmpeg::commands::set_ffmpeg_path(*k, path);
        },
        kernel_arg(), req<Str>("path")));
    return t;
}

}  // namespace vx::command
