// The rows of reading and writing a text file.
#include "vx/command/rows.h"

#include "vx/text_file/text_file.h"

namespace vx::command {

Rows text_file_commands() {
    using Str = std::string;
    Rows t;
    t.push_back(command(
        "read_text_file", S,
        [](const Call&, Str& path) { return to_reply(vx::app::text_file::read_text_file(path)); },
        req<Str>("path")));
    // The req entries stand in the order of the lambda's arguments after the call, path and then
    // content; both are strings, so a swap would still compile.
    t.push_back(command(
        "write_text_file", S,
        [](const Call&, Str& path, Str& content) {
            return vx::app::text_file::write_text_file(path, content);
        },
        req<Str>("path"), req<Str>("content")));
    return t;
}

}  // namespace vx::command
