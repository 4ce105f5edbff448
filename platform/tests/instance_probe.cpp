// Test helper for the instance lock: takes the lock, prints "acquired",
// "held" or "unavailable: <why>", and with --hold keeps it until stdin closes.
#include "vx/instance_lock.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string why;
    switch (vx::acquire_instance_lock(&why)) {
        case vx::InstanceLock::Acquired: std::puts("acquired"); break;
        case vx::InstanceLock::HeldElsewhere: std::puts("held"); break;
        case vx::InstanceLock::Unavailable: std::printf("unavailable: %s\n", why.c_str()); break;
    }
    std::fflush(stdout);
    if (argc > 1 && std::strcmp(argv[1], "--hold") == 0)
        while (std::fgetc(stdin) != EOF) {
        }
    return 0;
}
