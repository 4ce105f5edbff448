// ONNX Runtime sessions of the speech engine: one environment for the
// process, every session on the CPU provider with the memory arena off and
// the engine's thread count.
#include "vx/plugins/cosyvoice/onnx.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnxruntime_cxx_api.h>

#include "vx/file.h"
#include "vx/onnx/runtime.h"
#include "vx/read_limits.h"

#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/tensor/threads.h"

namespace vx::plugins::cosyvoice {

namespace {
// Loads ONNX models and runs them on tensors that view the caller's memory. load_onnx makes the
// runtime available, checks the file and builds a session in the shared environment. run_onnx and
// run_onnx_ids both go through run, which checks input sizes, executes the session and copies the
// outputs out. A failure carries its step and an index, so that callers can name the tensor
// concerned. Exceptions thrown while building a session, creating tensors, running or reading
// results are turned into error values.
Ort::Env& environment() {
    // Created on first use, not at program start, so that load_onnx can load the runtime library
    // before it.
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "vexlume-cosyvoice");
    return env;
}
}  // namespace

// Defined here because deleting the Ort::Session needs its complete type, which the ONNX Runtime
// header provides.
OnnxSession::~OnnxSession() = default;

// The group argument is ignored. Each failure gets the same message form with the path and the
// reason.
std::expected<OnnxSessionPtr, kernel::KernelError> load_onnx(const std::filesystem::path& path, OnnxGroup, int threads) {
    // This must come first, since everything below calls into the runtime.
    if (auto runtime = vx::onnx::load_onnx_runtime(); !runtime)
        return std::unexpected(
            kernel::KernelError::inference_failed(fmt::format(msg::kOnnxSession, path.string(), runtime.error())));
    // ONNX Runtime opens the file itself: a FIFO there would keep it waiting,
    // a device or a file over protobuf's bound would be read without end.
    if (auto file = vx::open_regular(path, vx::read_limits::kOnnxModel); !file)
        return std::unexpected(kernel::KernelError::inference_failed(
            fmt::format(msg::kOnnxSession, path.string(), vx::read_failure_text(path, file.error(), vx::read_limits::kOnnxModel))));
    try {
        Ort::SessionOptions options;
        options.DisableCpuMemArena();
        // A thread count of zero or less means the engine's own setting.
        options.SetIntraOpNumThreads(threads > 0 ? threads : tensor::engine_threads());
        auto out = std::make_shared<OnnxSession>();
        // The constructor reads and prepares the model and throws on a bad one, which the catch
        // turns into an error.
        out->session = std::make_unique<Ort::Session>(environment(), path.c_str(), options);
        return out;
    } catch (const Ort::Exception& e) {
        return std::unexpected(
            kernel::KernelError::inference_failed(fmt::format(msg::kOnnxSession, path.string(), e.what())));
    }
}

namespace {
using Step = OnnxFailure::Step;

// Runs and reads the first `outputs` outputs, each of the element type
// `element` (f32 into values, int32 into ids).
std::expected<std::vector<OnnxOutput>, OnnxFailure> run(const OnnxSession& session,
                                                        std::span<const OnnxInput> inputs, size_t outputs,
                                                        ONNXTensorElementDataType element, std::stop_token stop) {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const OnnxInput& in = inputs[i];
        // The values are a variant over element types, so the visitor asks whichever span is held
        // for its length.
        const size_t given = std::visit([](auto v) { return v.size(); }, in.values);
        // Starting at 1 makes an empty shape mean a single value. A shape of {2, 80, 50} needs
        // 8000 values, while {2, -1} comes out negative and is refused.
        int64_t count = 1;
        for (int64_t d : in.shape) count = d < 0 ? -1 : count * d;
        if (count < 0 || static_cast<size_t>(count) != given)
            return std::unexpected(
                OnnxFailure{Step::Input, i, fmt::format(msg::kOnnxInputSize, given, fmt::join(in.shape, ", "))});
        try {
            values.push_back(std::visit(
                [&](auto v) {
                    using T = std::remove_const_t<typename decltype(v)::element_type>;
                    // The tensor wraps the caller's memory without copying it, so the input data
                    // must stay alive and unchanged until Run returns. The cast is there because
                    // the API takes a non-const pointer even for inputs.
                    return Ort::Value::CreateTensor<T>(memory, const_cast<T*>(v.data()), v.size(), in.shape.data(),
                                                       in.shape.size());
                },
                in.values));
        } catch (const Ort::Exception& e) {
            return std::unexpected(OnnxFailure{Step::Input, i, e.what()});
        }
        names.push_back(in.name);
    }

    Ort::Session& s = *session.session;
    // Owns the output names, since out_names keeps only bare pointers to them. It must live until
    // Run has finished.
    std::vector<Ort::AllocatedStringPtr> held;
    std::vector<const char*> out_names;
    Ort::AllocatorWithDefaultOptions allocator;
    const size_t available = s.GetOutputCount();
    // The index reported is the first output the model lacks: asking for 2 from a model with 1
    // gives index 1.
    if (available < outputs)
        return std::unexpected(
            OnnxFailure{Step::Output, available, fmt::format(msg::kOnnxFewOutputs, available, outputs)});
    for (size_t i = 0; i < outputs; ++i) {
        held.push_back(s.GetOutputNameAllocated(i, allocator));
        out_names.push_back(held.back().get());
    }

    Ort::RunOptions options;
    // A stop request makes the running session give up, and Run then throws, so cancellation shows
    // up as a Run failure. A stop requested earlier fires the callback right here. The callback is
    // declared after options so that it is gone before options is destroyed.
    std::stop_callback terminate(stop, [&options] { options.SetTerminate(); });
    std::vector<Ort::Value> results;
    try {
        results = s.Run(options, names.data(), values.data(), values.size(), out_names.data(), out_names.size());
    } catch (const Ort::Exception& e) {
        return std::unexpected(OnnxFailure{Step::Run, 0, e.what()});
    }

    std::vector<OnnxOutput> out;
    for (size_t i = 0; i < results.size(); ++i) {
        try {
            auto info = results[i].GetTensorTypeAndShapeInfo();
            // The type must be checked before the data is read, because the calls below interpret
            // the raw buffer as that type.
            if (info.GetElementType() != element)
                return std::unexpected(OnnxFailure{
                    Step::Output, i,
                    std::string(element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? msg::kOnnxNotFloat : msg::kOnnxNotInt32)});
            OnnxOutput o{info.GetShape(), {}, {}};
            const size_t n = info.GetElementCount();
            if (element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
                const float* data = results[i].GetTensorData<float>();
                // Copied because the buffer belongs to the result value, which is released when
                // this function returns.
                o.values.assign(data, data + n);
            } else {
                const int32_t* data = results[i].GetTensorData<int32_t>();
                o.ids.assign(data, data + n);
            }
            out.push_back(std::move(o));
        } catch (const Ort::Exception& e) {
            return std::unexpected(OnnxFailure{Step::Output, i, e.what()});
        }
    }
    return out;
}
}  // namespace

// Runs a model whose first outputs are all f32; another element type is an Output failure.
std::expected<std::vector<OnnxOutput>, OnnxFailure> run_onnx(const OnnxSession& session,
                                                             std::span<const OnnxInput> inputs, size_t outputs,
                                                             std::stop_token stop) {
    return run(session, inputs, outputs, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, std::move(stop));
}

std::expected<OnnxOutput, OnnxFailure> run_onnx_ids(const OnnxSession& session, std::span<const OnnxInput> inputs,
                                                    std::stop_token stop) {
    auto out = run(session, inputs, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, std::move(stop));
    if (!out) return std::unexpected(std::move(out.error()));
    // Exactly one output was requested, so a successful run has a front element.
    return std::move(out->front());
}

}  // namespace vx::plugins::cosyvoice
