// Devices, dtypes and the linear-layer product of vx/tensor/device.h.
#include "vx/tensor/device.h"

#include <cstdlib>
#include <cstring>

namespace vx::tensor {
namespace {

// The match is exact and case-sensitive, and an unset variable matches nothing.
bool env_is(const char* name, const char* want) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, want) == 0;
}

const QmmSwitches& process_switches() {
    // The variable is read at the first use only; changing it later in the process has no effect.
    static const QmmSwitches s = qmm_switches(std::getenv("VEXLUME_QMM_F16"));
    return s;
}

// Converts `y` (the F32 result of a product) back to the input's type.
Result<ggml_tensor*> back_to(Graph& g, Result<ggml_tensor*> y, ggml_type type) {
    // A failed product passes through unchanged, so callers can wrap mul_mat directly without
    // testing it first.
    if (!y || type == GGML_TYPE_F32) return y;
    return g.cast(*y, type);
}

Result<ggml_tensor*> as_type(Graph& g, ggml_tensor* x, ggml_type type) {
    // A tensor already of the type is returned as it is, adding no node to the graph.
    if (x->type == type) return x;
    return g.cast(x, type);
}

}  // namespace

Device t5_device(const Device& engine) { return env_is("FLUX_T5_DEVICE", "cpu") ? Device{} : engine; }

ggml_type flux_dtype(bool engine_is_cuda) {
    // The override is tested first, so it wins on CUDA too; any other value leaves the choice to
    // the device.
    if (env_is("VEXLUME_FLUX_DTYPE", "f32")) return GGML_TYPE_F32;
    return engine_is_cuda ? GGML_TYPE_BF16 : GGML_TYPE_F32;
}

QmmSwitches qmm_switches(const char* value) {
    QmmSwitches s;
    if (!value) return s;
    // "0" clears both switches, "force" sets both, and a value such as "1" allows the path without
    // forcing it.
    s.allowed = std::strcmp(value, "0") != 0;
    s.forced = std::strcmp(value, "force") == 0;
    return s;
}

bool qmm_f16_allowed() { return process_switches().allowed; }
bool qmm_f16_forced() { return process_switches().forced; }

QmmPath qmm_path(ggml_type x_type, bool x_on_cuda, const QmmSwitches& switches) {
    // A BF16 input on CUDA takes the half-precision path unless that is switched off. An F32 input
    // there takes it only when forced, and off CUDA nothing does.
    const bool half = x_type == GGML_TYPE_BF16 || x_type == GGML_TYPE_F16;
    if (!half && !switches.forced) return QmmPath::quantized_kernel;
    if (!x_on_cuda) return QmmPath::quantized_kernel;
    if (!switches.allowed) return QmmPath::quantized_kernel;
    return QmmPath::half_precision;
}

Result<ggml_tensor*> half_precision_matmul(Graph& g, ggml_tensor* weight, ggml_tensor* x) {
    // A quantized weight is unpacked to F32 and then cast to F16, two nodes; an F16 weight adds
    // none.
    auto w = ggml_is_quantized(weight->type) ? g.cast(weight, GGML_TYPE_F32) : Result<ggml_tensor*>(weight);
    if (w) w = as_type(g, *w, GGML_TYPE_F16);
    if (!w) return w;
    auto x16 = as_type(g, x, GGML_TYPE_F16);
    if (!x16) return x16;
    return back_to(g, g.mul_mat(*w, *x16), x->type);
}

Result<ggml_tensor*> quantized_matmul_forward(Graph& g, ggml_tensor* weight, ggml_tensor* x, const Device& x_device) {
    if (ggml_is_quantized(weight->type)) {
        // Read in the decision's order: the forced switch only for non-half inputs.
        const bool half = x->type == GGML_TYPE_BF16 || x->type == GGML_TYPE_F16;
        // The same conditions as qmm_path, written out again, so a change to one must be made in
        // the other.
        if ((half || qmm_f16_forced()) && x_device.is_cuda() && qmm_f16_allowed())
            return half_precision_matmul(g, weight, x);
        auto x32 = as_type(g, x, GGML_TYPE_F32);
        if (!x32) return x32;
        return back_to(g, g.mul_mat(weight, *x32), x->type);
    }
    // The input follows the weight: F16 with an F16 weight, F32 with any other unquantized type.
    // The result goes back to the type x came in.
    const ggml_type work = weight->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    auto xw = as_type(g, x, work);
    if (!xw) return xw;
    return back_to(g, g.mul_mat(weight, *xw), x->type);
}

}  // namespace vx::tensor
