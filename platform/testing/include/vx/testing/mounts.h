// File systems of a test's own: a small tmpfs mounted for one piece of test
// code, in a mount namespace that only its thread sees, so the mount can
// never outlive the test or show outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vx::testing {

// Runs `body` on a thread of its own that sees a tmpfs of `bytes` bytes
// mounted at `dir` (an existing folder, empty as seen from there). The mount
// goes when `body` returns; what `body` wrote goes with it. Needs
// CAP_SYS_ADMIN (the suite's CI runs as root); the failure says why no
// mount could be made, and `body` has not run then.
std::expected<void, std::string> with_small_filesystem(const std::filesystem::path& dir, std::uint64_t bytes,
                                                       const std::function<void()>& body);

}  // namespace vx::testing
