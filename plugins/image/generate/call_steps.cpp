// The shared call steps of vx/image_generate/call_steps.h.
#include "vx/image_generate/call_steps.h"

#include <fmt/format.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <memory>

#include "vx/clock.h"
#include "vx/image_generate/generate_messages.h"
#include "vx/image_generate/geometry.h"
#include "vx/image_generate/redux_join.h"
#include "vx/plugins/image/helpers.h"
#include "vx/plugins/image/paths.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/tensor_messages.h"
#include "vx/tensor/threads.h"

namespace vx::plugins::image::generate {

namespace fs = std::filesystem;
namespace step = image::msg;  // the step names; msg:: is this module's texts

uint64_t epoch_nanoseconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        vx::real_clock().system_now().time_since_epoch());
    // The count is signed, so a clock set before 1970 would wrap to a huge number in the cast; it
    // is clamped to 0 instead.
    return ns.count() < 0 ? 0 : uint64_t(ns.count());
}

// Looks at the token once and does not wait. A stop comes back as an ordinary inference error, so
// a caller passes it on like the failure of a stage.
Result<void> not_stopped(const std::stop_token& stop) {
    if (stop.stop_requested()) return std::unexpected(inference_failed(tensor::msg::kCancelled));
    return {};
}

Result<std::unique_ptr<tensor::Runner>> call_runner(unsigned threads) {
    // The substitution comes before the runner is created, so 0 never reaches it as a thread count
    // from the caller.
    if (threads == 0) threads = unsigned(tensor::engine_threads());
    return plain(tensor::Runner::create({.n_threads = int(threads)}));
}

// Both weight files are opened before the encoder loads because its geometry is read from the two
// together. The files and the encoder are locals: the encoder is destroyed first, then the files,
// and only the tokens outlive the call. The first failing step ends the call with its own error.
Result<encoders::ReduxTokens> encode_reference(const fs::path& models, const fs::path& picture, float weight,
                                               tensor::Runner& runner, std::stop_token stop) {
    auto siglip = at_step(step::kReduxLoad, tensor::WeightFile::open(siglip_path(models)));
    if (!siglip) return std::unexpected(siglip.error());
    auto redux = at_step(step::kReduxLoad, tensor::WeightFile::open(redux_path(models)));
    if (!redux) return std::unexpected(redux.error());
    auto encoder = at_step(step::kReduxLoad,
                           encoders::ReduxEncoder::load(*siglip, *redux, redux_geometry(**siglip, **redux)));
    if (!encoder) return std::unexpected(encoder.error());
    auto img = load_reference_image(picture);
    if (!img) return std::unexpected(redux_ref_failed(img.error()));
    // The shape is copied, but the pixel values are moved, so `img` must not be read after this.
    auto tokens = at_step(step::kReduxEncode,
                          encoder->encode(runner, HostTensor{img->shape, std::move(img->values)}, stop));
    if (!tokens) return std::unexpected(tokens.error());
    // Scales the tokens in place, so callers receive them already weighted and must not weight
    // them again.
    weight_redux(tokens->tokens, weight);
    return tokens;
}

namespace {

// `save` given the picture as a host F32 tensor of its shape.
template <typename Save>
auto with_picture_tensor(const HostTensor& picture, Save save) -> decltype(save(nullptr)) {
    int64_t ne[4];
    // `ne` is read only after to_ne succeeds. The value count must equal the product of the sizes,
    // because the copy below takes its length from `values` and its destination from `ne`: [1, 3,
    // 64, 64] needs 12288 floats, which is 49152 bytes.
    if (!tensor::to_ne(picture.shape, ne) || picture.values.size() != size_t(ne[0] * ne[1] * ne[2] * ne[3]))
        return std::unexpected(
            inference_failed(fmt::format(step::kTooFewChannels, tensor::shape_text(picture.shape))));
    // The last field is no_alloc: the context holds only the tensor's description, and the pixels
    // live in the backend buffer allocated below.
    const ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), ggml_free);
    // A failed context gives a null tensor, which gives a null buffer, so the one check on `buf`
    // covers all three.
    ggml_tensor* t = ctx ? ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]) : nullptr;
    auto buft = tensor::cpu_buffer_type();
    if (!buft) return std::unexpected(inference_failed(buft.error()));
    // Declared after `ctx` so that it is freed first, while the context describing its tensor
    // still exists.
    std::unique_ptr<ggml_backend_buffer, decltype(&ggml_backend_buffer_free)> buf(
        t ? ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), *buft) : nullptr, ggml_backend_buffer_free);
    if (!buf)
        return std::unexpected(inference_failed(fmt::format(msg::kPictureBuffer, tensor::shape_text(picture.shape))));
    ggml_backend_tensor_set(t, picture.values.data(), 0, picture.values.size() * sizeof(float));
    // The tensor dies when this function returns, so `save` must finish with it and return nothing
    // that points into it.
    return save(t);
}

}  // namespace

Result<fs::path> save_picture(const HostTensor& picture, const fs::path& folder, uint64_t nanoseconds,
                              std::string_view word) {
    return with_picture_tensor(picture, [&](const ggml_tensor* t) {
        return save_output_picture(t, folder, nanoseconds, word);
    });
}

// Takes the same shape check and temporary tensor as save_picture, but the caller names the whole
// path instead of a folder and a word.
Result<void> save_picture_file(const HostTensor& picture, const fs::path& path) {
    return with_picture_tensor(picture, [&](const ggml_tensor* t) { return save_tensor_image(t, path); });
}

}  // namespace vx::plugins::image::generate
