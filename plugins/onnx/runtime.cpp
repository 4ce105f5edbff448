// The one load of ONNX Runtime and the C++ API's set-up (Ort::InitApi).
#include "vx/onnx/runtime.h"

#include "vx/shared_library.h"

#include <onnxruntime_cxx_api.h>

namespace vx::onnx {

namespace {

// The API table of one candidate library, or why not.
std::expected<const OrtApi*, std::string> api_of(const char* name) {
    auto library = vx::SharedLibrary::open(name);
    if (!library) return std::unexpected(std::move(library.error()));
    auto symbol = library->symbol("OrtGetApiBase");
    if (!symbol) return std::unexpected(std::move(symbol.error()));
    using GetApiBase = const OrtApiBase* (*)();
    if (const OrtApi* api = reinterpret_cast<GetApiBase>(*symbol)()->GetApi(ORT_API_VERSION)) return api;
    return std::unexpected(std::string(name) + " does not offer ONNX Runtime API version " +
                           std::to_string(ORT_API_VERSION));
}

std::expected<void, std::string> load() {
    std::string why;
    // The system's copy when it is recent enough, else the one of this build.
    for (const char* name : {"libonnxruntime.so.1", VX_ORT_LIBRARY}) {
        auto api = api_of(name);
        if (!api) {
            why = std::move(api.error());
            continue;
        }
        Ort::InitApi(*api);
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
