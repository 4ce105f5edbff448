// Where and in which precision the image engine computes: the T5 device, the
// FLUX dtype, the once-per-process VEXLUME_QMM_F16 switches, and the product
// of a linear layer with a GGUF-quantized, dense F32 or dense F16 weight. The
// path decision is a pure function; the half-precision path is callable
// directly (tests run it on the CPU, where the decision picks the kernel).
#pragma once

#include "vx/tensor/graph.h"

namespace vx::tensor {

enum class DeviceKind { cpu, cuda };

struct Device {
    DeviceKind kind = DeviceKind::cpu;
    int index = 0;
    bool is_cuda() const { return kind == DeviceKind::cuda; }
    bool operator==(const Device&) const = default;
};

// FLUX_T5_DEVICE, read at every call: exactly "cpu" gives the CPU, anything
// else (or nothing) the engine device.
Device t5_device(const Device& engine);

// VEXLUME_FLUX_DTYPE, read at every call: exactly "f32" gives F32; else BF16
// on CUDA and F32 on the CPU.
ggml_type flux_dtype(bool engine_is_cuda);

struct QmmSwitches {
    bool allowed = true;  // false only for exactly "0"
    bool forced = false;  // true only for exactly "force"
};
// The switches a value of VEXLUME_QMM_F16 gives (null: unset).
QmmSwitches qmm_switches(const char* value);
// VEXLUME_QMM_F16, read once per process at the first use of either
// (thread-safe) and then kept.
bool qmm_f16_allowed();
bool qmm_f16_forced();

enum class QmmPath { quantized_kernel, half_precision };
// The half-precision path exactly when x lies on CUDA, the path is allowed,
// and x is BF16 or F16 or the path is forced.
QmmPath qmm_path(ggml_type x_type, bool x_on_cuda, const QmmSwitches& switches);

// x [k, n, ...] (ggml order) times the layer's weight [k, m] (one of GGUF
// blocks, dense F32, dense F16): [m, n, ...] in x's type.
Result<ggml_tensor*> quantized_matmul_forward(Graph& g, ggml_tensor* weight, ggml_tensor* x, const Device& x_device);

// The half-precision path: the weight dequantized to F16 (anew at every call),
// x in F16, the product converted back to x's type.
Result<ggml_tensor*> half_precision_matmul(Graph& g, ggml_tensor* weight, ggml_tensor* x);

}  // namespace vx::tensor
