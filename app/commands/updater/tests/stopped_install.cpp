// A process that installs the offered release into a folder and is killed
// (SIGKILL, nothing cleaned up) at the point between carrying the user's
// entries into the new tree and the swap, leaving on disk what a crash there
// leaves. Usage: update_stopped_install ENDPOINT PUBKEY INSTALL_DIR EXECUTABLE
#include "vx/updater/updater.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: update_stopped_install ENDPOINT PUBKEY INSTALL_DIR EXECUTABLE\n");
        return 2;
    }
    vx::updater::UpdaterParams params;
    params.before_swap = [] { return ::raise(SIGKILL); };
    auto up = vx::updater::Updater::create({argv[1], argv[2]}, params);
    if (!up) {
        std::fprintf(stderr, "%s\n", up.error().c_str());
        return 1;
    }
    auto release = up->check("0.1.7");
    if (!release || !*release) {
        std::fprintf(stderr, "no release: %s\n", release ? "none offered" : release.error().c_str());
        return 1;
    }
    auto done = up->install(**release, "0.1.7", argv[3], argv[4]);
    std::fprintf(stderr, "the install was not stopped: %s\n", done ? "installed" : done.error().c_str());
    return 1;
}
