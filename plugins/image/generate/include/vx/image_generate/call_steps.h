// The small steps every image call shares around its models: the output
// name's clock, the stop check between stages, the Redux reference's weighted
// tokens and the decoded picture saved to a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>

#include "vx/image_encoders/redux.h"
#include "vx/image_flux/elapsed.h"
#include "vx/plugins/image/errors.h"
#include "vx/tensor/runner.h"

namespace vx::plugins::image::generate {

using flux::HostTensor;
using Clock = std::chrono::steady_clock;

// Nanoseconds since the Unix epoch, 0 before it.
uint64_t epoch_nanoseconds();
// "cancelled" once a stop is requested.
Result<void> not_stopped(const std::stop_token& stop);

// The call's graph runner on `threads` threads, or by default on
// tensor::engine_threads(): the CPUs the process may use. Every node ends on
// a barrier of all threads, so threads beyond those CPUs stall the whole
// graph (two usable cores ran a picture five times slower on eight threads).
Result<std::unique_ptr<tensor::Runner>> call_runner(unsigned threads);

// The reference picture's tokens, weighted ("redux load", "redux ref img",
// "redux encode"): tower and projection loaded for this encoding only.
Result<encoders::ReduxTokens> encode_reference(const std::filesystem::path& models, const std::filesystem::path& picture,
                                               float weight, tensor::Runner& runner, std::stop_token stop);

// The picture [1, 3, H, W] as "<nanoseconds>_<word>.png" in `folder` (the next
// free nanosecond when that name is taken).
Result<std::filesystem::path> save_picture(const HostTensor& picture, const std::filesystem::path& folder,
                                           uint64_t nanoseconds, std::string_view word);
// The picture [1, 3, H, W] as the new file `path`, its encoder chosen by the
// extension.
Result<void> save_picture_file(const HostTensor& picture, const std::filesystem::path& path);

}  // namespace vx::plugins::image::generate
