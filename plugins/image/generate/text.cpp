// The prompt encodings of vx/image_generate/text.h: weight file, model,
// tokenizer, fitted ids and one forward pass, each step with its name.
#include "vx/image_generate/text.h"

#include "vx/image_generate/geometry.h"
#include "vx/plugins/image/paths.h"
#include "vx/tokenizer/tokenizer.h"

namespace vx::plugins::image::generate {

namespace fs = std::filesystem;

// Prompts become the conditioning of the image models here: T5 hands back its forward output
// whole, CLIP only its pooled vector. Both calls read the model's geometry off the weight file
// they have just opened, and the first failing step returns at once with its name on the error.
// Token ids are brought to a fixed length before the pass: 5 ids fitted to 8 gain three zeros, 10
// ids lose their last two.
std::vector<uint32_t> fit_ids(std::vector<uint32_t> ids, size_t length) {
    ids.resize(length, 0);
    return ids;
}

Result<HostTensor> encode_t5(const fs::path& models, std::string_view prompt, tensor::Runner& runner,
                             std::stop_token stop) {
    auto file = at_step(image::msg::kT5Mmap, tensor::WeightFile::open(t5_path(models)));
    if (!file) return std::unexpected(file.error());
    auto model = at_step(image::msg::kT5Load, encoders::T5Encoder::load(*file, t5_geometry(**file)));
    if (!model) return std::unexpected(model.error());
    auto tok = at_step(image::msg::kT5TokFile, tokenizer::Tokenizer::from_file(t5_tokenizer_path(models)));
    if (!tok) return std::unexpected(tok.error());
    const auto ids = fit_ids(tok->encode(prompt, true), kT5Tokens);
    return at_step(image::msg::kT5Fwd, model->encode(runner, ids, stop));
}

Result<HostTensor> encode_clip(const fs::path& models, std::string_view prompt, tensor::Runner& runner,
                               std::stop_token stop) {
    auto file = at_step(image::msg::kClipMmap, tensor::WeightFile::open(clip_path(models)));
    if (!file) return std::unexpected(file.error());
    auto model = at_step(image::msg::kClipLoad, encoders::ClipTextModel::load(*file, clip_geometry(**file)));
    if (!model) return std::unexpected(model.error());
    auto tok = at_step(image::msg::kClipTokFile, tokenizer::Tokenizer::from_file(clip_tokenizer_path(models)));
    if (!tok) return std::unexpected(tok.error());
    const auto ids = fit_ids(tok->encode(prompt, true), kClipTokens);
    auto out = at_step(image::msg::kClipFwd, model->encode(runner, ids, stop));
    if (!out) return std::unexpected(out.error());
    // Returning a member of a local does not move it implicitly, so without std::move the pooled
    // vector would be copied.
    return std::move(out->pooled);
}

}  // namespace vx::plugins::image::generate
