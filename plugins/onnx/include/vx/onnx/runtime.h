// ONNX Runtime, loaded on first use: the engines that run ONNX models call
// load_onnx_runtime() before their first Ort:: object, and the program links
// no ONNX Runtime, so a start that runs no such model never maps it.
// Targets that include <onnxruntime_cxx_api.h> take onnxruntime_api (its
// headers with ORT_API_MANUAL_INIT) and this library.
#pragma once

#include <expected>
#include <string>

namespace vx::onnx {

// Loads libonnxruntime.so.1 (found the way the program's own libraries
// are, else where this build has it) once and sets up the C++ API; later
// calls answer the first outcome. The error names the library and why.
std::expected<void, std::string> load_onnx_runtime();

}  // namespace vx::onnx
