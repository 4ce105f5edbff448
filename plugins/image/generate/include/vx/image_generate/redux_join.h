// The Redux tokens on the text side of a generation: the request's weight
// limited to [0, 2] and applied only when it differs from 1 by more than
// 0.001, and the join that appends the tokens and their zero ids to the
// text tokens (256 + 729 = 985 for a real reference picture).
#pragma once

#include "vx/image_encoders/redux.h"
#include "vx/image_flux/sampling.h"
#include "vx/plugins/image/errors.h"

namespace vx::plugins::image::generate {

// The factor actually applied (1 when the tokens were left as they are).
float weight_redux(flux::HostTensor& tokens, float weight);

// txt ← txt ‖ tokens and txt_ids ← txt_ids ‖ ids along the token axis.
Result<void> join_redux(flux::SamplingState& state, const encoders::ReduxTokens& redux);

}  // namespace vx::plugins::image::generate
