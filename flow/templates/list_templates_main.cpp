// Writes the full built-in template listing (the template list command's JSON
// text) to the file named by the one argument; the build runs it to make the
// fixture that the front-end tests read.
#include "vx/file.h"
#include "vx/templates/builtin_templates.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
        return 2;
    }
    std::string text = vx::to_json_text(vx::templates::builtin_flow_templates());
    if (!vx::write_file_atomic(argv[1], text)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
