// The one dlopen of ONNX Runtime and the C++ API's set-up (Ort::InitApi).
#include "vx/onnx/runtime.h"

#include <onnxruntime_cxx_api.h>

#include <dlfcn.h>

namespace vx::onnx {

namespace {

std::expected<void, std::string> load() {
    std::string why;
    for (const char* name : {"libonnxruntime.so.1", VX_ORT_LIBRARY}) {
        void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);  // never closed
        if (!handle) {
            const char* e = ::dlerror();
            why = e ? e : name;
            continue;
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
        const OrtApi* api = base ? base()->GetApi(ORT_API_VERSION) : nullptr;
        if (!api) {
            why = std::string(name) + " does not offer ONNX Runtime API version " + std::to_string(ORT_API_VERSION);
            continue;
        }
        Ort::InitApi(api);
        return {};
    }
    return std::unexpected("cannot load ONNX Runtime: " + why);
}

}  // namespace

std::expected<void, std::string> load_onnx_runtime() {
    static const std::expected<void, std::string> loaded = load();
    return loaded;
}

}  // namespace vx::onnx
