// The failures the plugin's sources return, in one place for all of them:
// a model layer's text (tensor::Result) and the kernel's inference error.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "vx/kernel/error.h"

namespace vx::plugins::cosyvoice {

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

inline kernel::KernelError inference_error(std::string text) {
    return kernel::KernelError::inference_failed(std::move(text));
}

}  // namespace vx::plugins::cosyvoice
