// The tests' in-memory log sink under the name the kernel's tests use; the
// helper itself is the shared one of vx_testing.
#pragma once

#include "vx/testing/log_capture.h"

namespace vx::kernel::test {
using vx::testing::LogCapture;
}  // namespace vx::kernel::test
