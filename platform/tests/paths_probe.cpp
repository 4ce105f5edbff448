// A tiny program for the path tests: copied into made-up install layouts, it
// prints what it resolves as the application root, its own executable path
// and its default data home, one per line. With an argument it first runs the
// start-up redirect against that kernel database, as the program does;
// "--unlink-self" first removes its own file, as an update replacing it would.
#include "vx/paths.h"

#include <cstdio>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--unlink-self")
        ::unlink(vx::paths::executable_path().c_str());
    else if (argc > 1)
        vx::paths::apply_data_home_setting(argv[1]);
    std::printf("%s\n%s\n%s\n", vx::paths::app_root().c_str(),
                vx::paths::executable_path().c_str(), vx::paths::default_home_dir().c_str());
    return 0;
}
