// The engine's two error kinds and its conversions: a lower-level failure
// (tensor layer, tokenizer, picture reader) becomes the failed-inference kind,
// with the name of the step that failed or with its own text alone. Step names
// are the constants of image_messages.h.
#pragma once

#include "vx/kernel/error.h"
#include "vx/plugins/image/image_messages.h"

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace vx::plugins::image {

using kernel::KernelError;
template <class T>
using Result = std::expected<T, KernelError>;

// "Model inference failed: <step>: <cause>".
KernelError step_failed(std::string_view step, std::string_view cause);
// "Model inference failed: <cause>".
KernelError inference_failed(std::string_view cause);
// The Redux reference picture could not be loaded: the helper's whole text
// form follows the step name, so the kind's prefix shows twice.
KernelError redux_ref_failed(const KernelError& helper_error);
// What the identity hook hands the denoising loop when an identity module
// fails: the module error's own text, without its kind's prefix; the loop's
// pipeline then names its denoise step in front of it.
std::string identity_hook_error(const KernelError& module_error);

// Wraps the failure of a step's call (its error a text) with the step's name.
template <class T>
Result<T> at_step(std::string_view step, std::expected<T, std::string> r) {
    if (!r) return std::unexpected(step_failed(step, r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}
// Wraps the failure of a call with its own text alone.
template <class T>
Result<T> plain(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(inference_failed(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

}  // namespace vx::plugins::image
