// The Redux weighting and join of vx/image_generate/redux_join.h.
#include "vx/image_generate/redux_join.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vx/image_generate/generate_messages.h"

namespace vx::plugins::image::generate {

using flux::HostTensor;

// Scales the tokens in place and returns the weight really applied, held to 0 to 2: a weight of 5
// doubles the values, and -1 becomes 0 and blanks them.
float weight_redux(HostTensor& tokens, float weight) {
    const float w = std::clamp(weight, 0.0f, 2.0f);
    // A weight such as 1.0005 counts as exactly 1, and the values stay untouched.
    if (std::fabs(w - 1.0f) <= 0.001f) return 1.0f;
    for (float& v : tokens.values) v *= w;
    return w;
}

namespace {

// a ‖ b along axis 1 of two [1, n, c] tensors of the same c.
tensor::Result<HostTensor> join_tokens(const HostTensor& a, const HostTensor& b) {
    if (a.shape.size() != 3 || b.shape.size() != 3 || a.shape[0] != 1 || b.shape[0] != 1 || a.shape[2] != b.shape[2])
        return std::unexpected(fmt::format(generate::msg::kTokensJoin, tensor::shape_text(a.shape),
                                           tensor::shape_text(b.shape)));
    // With a leading axis of 1, appending the values of b after those of a is the whole join: 256
    // and 729 tokens give 985.
    HostTensor out{{1, a.shape[1] + b.shape[1], a.shape[2]}, a.values};
    out.values.insert(out.values.end(), b.values.begin(), b.values.end());
    return out;
}

}  // namespace

// Both joins are finished before the state is changed, so a failure in either leaves its text and
// ids as they were and still matching.
Result<void> join_redux(flux::SamplingState& state, const encoders::ReduxTokens& redux) {
    auto txt = at_step(image::msg::kReduxCatTxt, join_tokens(state.txt, redux.tokens));
    if (!txt) return std::unexpected(txt.error());
    auto ids = at_step(image::msg::kReduxCatIds, join_tokens(state.txt_ids, redux.ids));
    if (!ids) return std::unexpected(ids.error());
    state.txt = std::move(*txt);
    state.txt_ids = std::move(*ids);
    return {};
}

}  // namespace vx::plugins::image::generate
