// SharedLibrary (vx/shared_library.h) over dlopen with RTLD_NOW | RTLD_LOCAL:
// a library that cannot be bound fails at its open rather than at a later
// call, and its symbols never stand in for another library's.
#include "vx/shared_library.h"

#include <dlfcn.h>

namespace vx {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* file) {
    if (void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL)) return SharedLibrary(handle, file);
    const char* e = ::dlerror();
    return std::unexpected(e ? std::string(e) : std::string(file) + ": cannot be loaded");
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
    if (void* address = ::dlsym(handle_, name)) return address;
    return std::unexpected(file_ + " has no symbol " + name);
}

}  // namespace vx
