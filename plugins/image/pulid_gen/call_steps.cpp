// The shared call steps of vx/image_pulid_gen/call_steps.h.
#include "vx/image_pulid_gen/call_steps.h"

#include <fmt/format.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <memory>

#include "vx/image_generate/generate_messages.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/redux_join.h"
#include "vx/image_generate/text_to_image.h"
#include "vx/plugins/image/helpers.h"
#include "vx/plugins/image/paths.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::plugins::image::pulid_gen {

namespace fs = std::filesystem;
namespace step = image::msg;
namespace gmsg = generate::msg;

// Gathers helpers that the stages of an image call share: wall-clock stamps, elapsed-time texts, a
// stop check, the encoding of a reference picture and the saving of a finished one. They keep no
// state between calls and report failure through the returned Result. A reference picture goes
// from weight files and encoder to weighted tokens; a finished picture goes from host floats
// through a CPU ggml tensor to save_output_picture.
uint64_t epoch_nanoseconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 counts negative, and the cast would wrap -1 to 18446744073709551615,
    // so such a time becomes 0.
    return ns.count() < 0 ? 0 : uint64_t(ns.count());
}

std::string elapsed_since(Clock::time_point start) {
    return generate::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

Result<void> not_stopped(const std::stop_token& stop) {
    if (stop.stop_requested()) return std::unexpected(inference_failed(tensor::msg::kCancelled));
    return {};
}

// The model files are opened and loaded before the picture is read, so a missing model is reported
// ahead of a bad picture.
Result<encoders::ReduxTokens> encode_reference(const fs::path& models, const fs::path& picture, float weight,
                                               tensor::Runner& runner, std::stop_token stop) {
    auto siglip = at_step(step::kReduxLoad, tensor::WeightFile::open(siglip_path(models)));
    if (!siglip) return std::unexpected(siglip.error());
    auto redux = at_step(step::kReduxLoad, tensor::WeightFile::open(redux_path(models)));
    if (!redux) return std::unexpected(redux.error());
    auto encoder = at_step(step::kReduxLoad, encoders::ReduxEncoder::load(
                                                 *siglip, *redux, generate::redux_geometry(**siglip, **redux)));
    if (!encoder) return std::unexpected(encoder.error());
    auto img = load_reference_image(picture);
    if (!img) return std::unexpected(redux_ref_failed(img.error()));
    auto tokens = at_step(step::kReduxEncode,
                          encoder->encode(runner, HostTensor{img->shape, std::move(img->values)}, stop));
    if (!tokens) return std::unexpected(tokens.error());
    // The weight is already in the returned tokens; a caller must not apply it again.
    generate::weight_redux(tokens->tokens, weight);
    return tokens;
}

Result<fs::path> save_picture(const HostTensor& picture, const fs::path& folder, uint64_t nanoseconds,
                              std::string_view word) {
    int64_t ne[4];
    // The element count must match exactly, since the copy below takes its byte count from
    // `values` and the tensor its size from `ne`: shape [1, 3, 64, 64] needs 12288 floats. `ne` is
    // read only once to_ne has succeeded.
    if (!tensor::to_ne(picture.shape, ne) || picture.values.size() != size_t(ne[0] * ne[1] * ne[2] * ne[3]))
        return std::unexpected(
            inference_failed(fmt::format(step::kTooFewChannels, tensor::shape_text(picture.shape))));
    // no_alloc is true: the context holds only the tensor's description, and its data lives in
    // `buf`.
    const ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), ggml_free);
    ggml_tensor* t = ctx ? ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]) : nullptr;
    std::unique_ptr<ggml_backend_buffer, decltype(&ggml_backend_buffer_free)> buf(
        t ? ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), ggml_backend_cpu_buffer_type()) : nullptr,
        ggml_backend_buffer_free);
    // A failed context or tensor also ends here as a null `buf`, so one check covers all three
    // allocations.
    if (!buf)
        return std::unexpected(inference_failed(fmt::format(gmsg::kPictureBuffer, tensor::shape_text(picture.shape))));
    ggml_backend_tensor_set(t, picture.values.data(), 0, picture.values.size() * sizeof(float));
    return save_output_picture(t, folder, nanoseconds, word);
}

}  // namespace vx::plugins::image::pulid_gen
