// The row of showing a file in the file manager.
#include "vx/command/rows.h"

#include "vx/reveal/reveal.h"

namespace vx::command {

Rows reveal_commands() {
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "reveal_in_folder", S,
        [](const Call&, Str& path) { return vx::app::reveal::reveal_in_folder(path); },
        req<Str>("path")));
    return t;
}

}  // namespace vx::command
