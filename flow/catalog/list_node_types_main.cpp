// Writes the full built-in node-type listing (the node-type list command's
// JSON text) to the file named by the one argument; the build runs it to make
// the fixture that the front-end tests read.
#include "vx/catalog/builtin_node_types.h"
#include "vx/file.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
        return 2;
    }
    std::string text = vx::catalog::builtin_node_types_listing();
    if (!vx::write_file(argv[1], text)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
