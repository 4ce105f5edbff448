// Noise, packing, ids and the sampling state of vx/image_flux/sampling.h.
#include "vx/image_flux/sampling.h"

#include <fmt/format.h>

#include "vx/image_flux/flux_messages.h"

namespace vx::plugins::image::flux {

using tensor::Result;

namespace {
// Rounds up to whole patches, so 32 pixels give 2 and 33 give (33 + 15) / 16 = 3. Widening to 64
// bits before the addition keeps sizes near the top of uint32_t from wrapping.
int64_t patches(uint32_t pixels) { return (int64_t(pixels) + 15) / 16; }

// f(latent index, token index) for every value of a [B, 16, 2·rows, 2·cols]
// latent, in token order: patches row-major, then channel, row, column.
template <class F>
void each_patch_value(int64_t B, int64_t rows, int64_t cols, F&& f) {
    const int64_t C = kLatentChannels, H = 2 * rows, W = 2 * cols;
    // The token index just counts the visits, so the nesting of the loops below is the token
    // layout. Reordering them would leave pack and unpack inverse to one another yet change the
    // order the model receives.
    size_t at = 0;
    for (int64_t b = 0; b < B; ++b)
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t q = 0; q < cols; ++q)
                for (int64_t c = 0; c < C; ++c)
                    for (int64_t dy = 0; dy < 2; ++dy)
                        for (int64_t dx = 0; dx < 2; ++dx) f(size_t(((b * C + c) * H + 2 * r + dy) * W + 2 * q + dx), at++);
}

// One row of `t` ([1, ...] or a vector) repeated `batch` times, shape [batch, ...].
Result<HostTensor> repeated(const HostTensor& t, int64_t batch, size_t rank, const char* what) {
    // The rank is tested before shape[0] is read, so an empty shape ends in the error text and not
    // in an out-of-range read.
    if (t.shape.size() != rank || t.shape[0] != 1)
        return std::unexpected(fmt::format(msg::kEmbeddingShape, what, tensor::shape_text(t.shape)));
    HostTensor out{t.shape, {}};
    out.shape[0] = batch;
    // The batch is the outermost dimension, so whole copies laid end to end are already in the
    // right order.
    for (int64_t b = 0; b < batch; ++b) out.values.insert(out.values.end(), t.values.begin(), t.values.end());
    return out;
}
}  // namespace

HostTensor noise(tensor::Generator& gen, uint32_t height, uint32_t width) {
    // Both sides are twice a patch count and therefore even, as pack requires: 100 × 33 pixels
    // give a 14 × 6 latent.
    HostTensor t{{1, kLatentChannels, 2 * patches(height), 2 * patches(width)}, {}};
    t.values = gen.normal(size_t(kLatentChannels * t.shape[2] * t.shape[3]));
    return t;
}

HostTensor image_ids(int64_t batch, int64_t rows, int64_t cols) {
    HostTensor ids{{batch, rows * cols, 3}, {}};
    ids.values.reserve(size_t(batch * rows * cols * 3));
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < cols; ++c) ids.values.insert(ids.values.end(), {0.0f, float(r), float(c)});
    return ids;
}

Result<HostTensor> pack(const HostTensor& latent) {
    const auto& s = latent.shape;
    // The rank comes first because the later tests index the shape. The count of values must match
    // too, since the copy below indexes the buffer by shape alone.
    if (s.size() != 4 || s[1] != kLatentChannels || s[2] % 2 || s[3] % 2 || s[2] == 0 || s[3] == 0 ||
        latent.values.size() != size_t(s[0] * s[1] * s[2] * s[3]))
        return std::unexpected(fmt::format(msg::kLatentShape, tensor::shape_text(s)));
    const int64_t rows = s[2] / 2, cols = s[3] / 2;
    HostTensor t{{s[0], rows * cols, kLatentChannels * 4}, std::vector<float>(latent.values.size())};
    each_patch_value(s[0], rows, cols, [&](size_t l, size_t k) { t.values[k] = latent.values[l]; });
    return t;
}

Result<HostTensor> unpack(const HostTensor& tokens, uint32_t height, uint32_t width) {
    const int64_t rows = patches(height), cols = patches(width);
    const auto& s = tokens.shape;
    // The token count must fit the picture: 6 tokens suit 32 × 48, while 64 × 48 needs 4 · 3 = 12
    // and is refused.
    if (s.size() != 3 || s[1] != rows * cols || s[2] != kLatentChannels * 4 ||
        tokens.values.size() != size_t(s[0] * s[1] * s[2]))
        return std::unexpected(fmt::format(msg::kTokensShape, tensor::shape_text(s), height, width));
    HostTensor latent{{s[0], kLatentChannels, 2 * rows, 2 * cols}, std::vector<float>(tokens.values.size())};
    // The same walk as in pack with source and target exchanged, which makes this its exact
    // inverse.
    each_patch_value(s[0], rows, cols, [&](size_t l, size_t k) { latent.values[l] = tokens.values[k]; });
    return latent;
}

Result<SamplingState> sampling_state(const HostTensor& t5, const HostTensor& clip, const HostTensor& latent) {
    // Packing goes first because it also validates the latent; the reads of latent.shape below
    // rely on its rank of 4.
    auto img = pack(latent);
    if (!img) return std::unexpected(img.error());
    const int64_t B = latent.shape[0];
    auto txt = repeated(t5, B, 3, "text embedding");
    if (!txt) return std::unexpected(txt.error());
    auto y = repeated(clip, B, 2, "pooled text vector");
    if (!y) return std::unexpected(y.error());
    // Reading shape[1] relies on the successful call of repeated above, which proved that t5 has
    // rank 3.
    const int64_t nt = t5.shape[1];
    HostTensor txt_ids{{B, nt, 3}, std::vector<float>(size_t(B * nt * 3), 0.0f)};
    return SamplingState{std::move(*img), image_ids(B, latent.shape[2] / 2, latent.shape[3] / 2), std::move(*txt),
                         std::move(txt_ids), std::move(*y)};
}

}  // namespace vx::plugins::image::flux
