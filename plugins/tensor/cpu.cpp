// ggml's CPU backend variants loaded once (vx/tensor/cpu.h).
#include "vx/tensor/cpu.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "vx/log.h"
#include "vx/tensor/tensor_messages.h"

namespace fs = std::filesystem;

namespace vx::tensor {
namespace {

// The file that holds the code at `address`.
fs::path file_of(const void* address) {
    // A null address, as from a failed lookup, gives an empty path, which the callers test for.
    Dl_info info{};
    if (!address || !::dladdr(address, &info) || !info.dli_fname) return {};
    return info.dli_fname;
}

// "haswell" for libggml-cpu-haswell.so; the stem of any other name.
std::string variant_of(const fs::path& module) {
    const std::string stem = module.stem().string();
    constexpr std::string_view prefix = "libggml-cpu-";
    return stem.starts_with(prefix) ? stem.substr(prefix.size()) : stem;
}

Result<CpuBackend> load() {
    // The log route is set before the backends load, so that what ggml logs while loading already
    // goes through it.
    route_ggml_log();
    const fs::path dir = cpu_variant_dir();
    if (dir.empty()) return std::unexpected(std::string(msg::kNoGgmlDir));
    ggml_backend_load_all_from_path(dir.c_str());
    CpuBackend b;
    b.device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!b.device) return std::unexpected(fmt::format(msg::kNoCpuVariant, dir.string()));
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(b.device);
    b.buffer_type = ggml_backend_dev_buffer_type(b.device);
    // A missing name is not reported here; the pointers are tested together once all are looked
    // up.
    auto proc = [&](const char* name) { return ggml_backend_reg_get_proc_address(reg, name); };
    b.threadpool_new = reinterpret_cast<decltype(b.threadpool_new)>(proc("ggml_threadpool_new"));
    b.threadpool_free = reinterpret_cast<decltype(b.threadpool_free)>(proc("ggml_threadpool_free"));
    b.set_threadpool = reinterpret_cast<decltype(b.set_threadpool)>(proc("ggml_backend_cpu_set_threadpool"));
    b.set_n_threads = reinterpret_cast<decltype(b.set_n_threads)>(proc("ggml_backend_set_n_threads"));
    b.set_abort_callback = reinterpret_cast<decltype(b.set_abort_callback)>(proc("ggml_backend_set_abort_callback"));
    // The module is found from the address of one of its own functions, so it names the variant
    // ggml actually chose. If that function is missing, the path and the variant stay empty.
    b.module = file_of(reinterpret_cast<const void*>(b.set_n_threads));
    b.variant = variant_of(b.module);
    // The type traits are no registry function: the module exports them, and
    // the handle is that of the module already loaded.
    if (void* handle = b.module.empty() ? nullptr : ::dlopen(b.module.c_str(), RTLD_NOW | RTLD_NOLOAD))
        b.type_traits = reinterpret_cast<decltype(b.type_traits)>(::dlsym(handle, "ggml_get_type_traits_cpu"));
    // One missing entry rejects the whole backend, so users of a loaded CpuBackend need not test
    // these pointers. The message names the directory when the module is unknown.
    if (!b.buffer_type || !b.threadpool_new || !b.threadpool_free || !b.set_threadpool || !b.set_n_threads ||
        !b.set_abort_callback || !b.type_traits)
        return std::unexpected(fmt::format(msg::kCpuVariantIncomplete, b.module.empty() ? dir.string() : b.module.string()));
    VX_INFO("vexlume::tensor", "ggml CPU backend: {} ({})", b.variant, b.module.string());
    return b;
}

}  // namespace

// Variants are looked for beside the library that holds ggml's own loader function, wherever that
// was loaded from.
fs::path cpu_variant_dir() {
    return file_of(reinterpret_cast<const void*>(&ggml_backend_load_all_from_path)).parent_path();
}

Result<const CpuBackend*> cpu_backend() {
    // The first call loads and later calls share the result, with threads that arrive meanwhile
    // waiting for it. A failure is kept as well and not tried again. The returned pointer refers
    // to this static, so callers must not free it.
    static const Result<CpuBackend> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

Result<ggml_backend_buffer_type_t> cpu_buffer_type() {
    auto cpu = cpu_backend();
    if (!cpu) return std::unexpected(cpu.error());
    return (*cpu)->buffer_type;
}

}  // namespace vx::tensor
