// The identity stage of the face-locked calls: the reference photographs,
// each through the identity model set, averaged into one embedding
// [1, 32, 2048]. The photograph list is capped before any
// model loads; a stop ends the stage between photographs.
#pragma once

#include <filesystem>
#include <stop_token>
#include <vector>

#include "vx/image_flux/model.h"
#include "vx/image_generate/pipeline.h"
#include "vx/image_pulid/pulid.h"
#include "vx/plugins/image/errors.h"

namespace vx::plugins::image::pulid_gen {

using flux::HostTensor;

inline constexpr size_t kMaxFaces = 16;

// The CPU when FLUX_PULID_DEVICE is exactly "cpu", else the main device.
tensor::Device identity_device(const tensor::Device& main);

struct IdentityEncoding {
    pulid::PulidModels models;
    HostTensor embedding;  // the mean of the photographs' tokens
};

// The model set loaded from the models folder ("pulid load"), each
// photograph opened ("ref face open") and encoded ("pulid embed") in list
// order into a running sum, then multiplied once by 1/n (in f64). A list
// longer than kMaxFaces fails before anything loads.
Result<IdentityEncoding> encode_identity(const std::filesystem::path& models,
                                         const std::vector<std::filesystem::path>& faces,
                                         const tensor::Device& main, tensor::Runner& runner, std::stop_token stop,
                                         const pulid::PulidConfig& config = {});

// The image pipeline's identity stage: the request's faces encoded
// (encode_identity) into the identity the loop passes to every model call,
// with the request's weight. Only the cross-attention modules (and, with
// `keep_face`, the face models) stay for the loop.
generate::Stage identity_stage(pulid::PulidConfig config, bool keep_face,
                               generate::StageLog<IdentityEncoding> log = {});

}  // namespace vx::plugins::image::pulid_gen
