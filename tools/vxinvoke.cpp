// vxinvoke: runs one command of the real dispatcher in-process and prints its
// reply text on stdout, or its failure text on stderr with exit status 1.
// Without VEXLUME_HOME it works in a fresh temporary data home and points HOME
// there too, so trying a command never touches the user's files.
#include "vx/app/invoke.h"
#include "vx/json.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

static const char kUsage[] =
    "usage: vxinvoke <command> ['<json arguments>']\n"
    "\n"
    "Runs one command of the program in this process and prints the reply as\n"
    "JSON text on stdout; a failure prints its text on stderr and exits 1.\n"
    "The arguments are a JSON object (default {}).\n"
    "\n"
    "VEXLUME_HOME  data home to use; when unset, a fresh temporary folder is\n"
    "              used as the data home and as HOME (and removed at exit).\n";

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        fmt::print(argc < 2 || argc > 3 ? stderr : stdout, "{}", kUsage);
        return argc < 2 || argc > 3 ? 2 : 0;
    }
    fs::path temp_home;
    if (!std::getenv("VEXLUME_HOME")) {
        std::string tmpl = (fs::temp_directory_path() / "vxinvoke-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            fmt::print(stderr, "vxinvoke: cannot create a temporary data home\n");
            return 1;
        }
        temp_home = tmpl;
        fs::create_directories(temp_home / "home");
        ::setenv("VEXLUME_HOME", temp_home.c_str(), 1);
        ::setenv("HOME", (temp_home / "home").c_str(), 1);
    }
    int status = 0;
    auto args = vx::json::parse(argc == 3 ? argv[2] : "{}");
    if (!args) {
        fmt::print(stderr, "vxinvoke: arguments are not JSON: {}\n", args.error().text());
        status = 2;
    } else if (auto reply = vx::app::invoke(argv[1], *args)) {
        fmt::print("{}\n", vx::json::write(*reply));
    } else {
        fmt::print(stderr, "{}\n", reply.error());
        status = 1;
    }
    if (!temp_home.empty()) {
        std::error_code ec;
        fs::remove_all(temp_home, ec);
    }
    return status;
}
