// ggml's CPU backend. It is built once per x86-64 instruction set (x64,
// sse42, ..., haswell, skylakex, icelake, zen4, sapphirerapids), each variant
// a module in the folder of the libggml the process runs with. The first use
// loads them through ggml's registry, which keeps the one that scores best on
// this CPU; from then on the process computes with that one. Nothing links the
// CPU backend itself: its own functions are reached through the registry and
// kept here.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <filesystem>
#include <string>

#include "vx/tensor/tensor.h"

namespace vx::tensor {

struct CpuBackend {
    ggml_backend_dev_t device = nullptr;
    ggml_backend_buffer_type_t buffer_type = nullptr;
    std::filesystem::path module;  // the variant's file
    std::string variant;           // its name: "haswell" for libggml-cpu-haswell.so

    decltype(&ggml_threadpool_new) threadpool_new = nullptr;
    decltype(&ggml_threadpool_free) threadpool_free = nullptr;
    decltype(&ggml_backend_cpu_set_threadpool) set_threadpool = nullptr;
    ggml_backend_set_n_threads_t set_n_threads = nullptr;
    ggml_backend_set_abort_callback_t set_abort_callback = nullptr;
    decltype(&ggml_get_type_traits_cpu) type_traits = nullptr;
};

// The folder the variants are loaded from: the one holding the libggml this
// process has loaded (empty if it cannot be told).
std::filesystem::path cpu_variant_dir();

// The loaded backend, or why no variant loads; loads once per process
// (thread-safe), the outcome kept, success or not.
Result<const CpuBackend*> cpu_backend();

// Its host-memory buffer type, for tensors the engines fill themselves.
Result<ggml_backend_buffer_type_t> cpu_buffer_type();

}  // namespace vx::tensor
