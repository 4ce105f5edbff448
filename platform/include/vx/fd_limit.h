// The process's limit of open descriptors (RLIMIT_NOFILE). A desktop session
// commonly starts programs with a soft limit of 1,024 under a far higher hard
// one; a server raises the soft limit to the hard one at start, and the HTTP
// layer sizes its connection caps from the result.
#pragma once

#include <cstdint>
#include <string>

namespace vx {

inline constexpr std::uint64_t kNoFdLimit = UINT64_MAX;  // RLIM_INFINITY

struct FdLimit {
    std::uint64_t before = 0;  // the soft limit found at the first call
    std::uint64_t soft = 0;    // the soft limit after it
    std::uint64_t hard = 0;
    std::string error;  // why the soft limit could not be read or raised; empty when it was
};

// Raises the soft limit to the hard one at the first call; every call
// answers the figures of that first one.
const FdLimit& raise_fd_limit();

}  // namespace vx
