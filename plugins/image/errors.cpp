// The conversions of lower-level failures into the engine's error kinds.
#include "vx/plugins/image/errors.h"

#include <fmt/format.h>

namespace vx::plugins::image {

// Wraps failure texts as inference errors, with or without the name of the step that failed.
KernelError step_failed(std::string_view step, std::string_view cause) {
    return KernelError::inference_failed(fmt::format(msg::kStepFailed, step, cause));
}

KernelError inference_failed(std::string_view cause) { return KernelError::inference_failed(std::string(cause)); }

// Keeps the helper error's full display form as the cause, whereas identity_hook_error passes on
// the bare message.
KernelError redux_ref_failed(const KernelError& helper_error) {
    return step_failed(msg::kReduxRefImg, helper_error.display());
}

std::string identity_hook_error(const KernelError& module_error) { return module_error.message; }

}  // namespace vx::plugins::image
