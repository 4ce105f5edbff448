// The descriptor limit of fd_limit.h: getrlimit and setrlimit, once per process.
#include "vx/fd_limit.h"

#include <fmt/format.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace vx {

namespace {

std::uint64_t figure(rlim_t v) { return v == RLIM_INFINITY ? kNoFdLimit : static_cast<std::uint64_t>(v); }

// Failures go into `error` and never stop the program; if getrlimit fails, the figures keep their
// defaults.
FdLimit raise_now() {
    FdLimit out;
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
        out.error = fmt::format("getrlimit: {}", std::strerror(errno));
        return out;
    }
    out.before = figure(r.rlim_cur);
    out.hard = figure(r.rlim_max);
    // A process may raise its soft limit up to the hard one without privileges.
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        // r changes only on success, so `soft` reports the limit really in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
        else out.error = fmt::format("setrlimit: {}", std::strerror(errno));
    }
    out.soft = figure(r.rlim_cur);
    return out;
}

}  // namespace

const FdLimit& raise_fd_limit() {
    // Initialised once, even with several threads calling; later calls return the same result.
    static const FdLimit limit = raise_now();
    return limit;
}

}  // namespace vx
