// The advisory lock files of vx/file_lock.h: open without following a link,
// flock with EINTR retried, release by closing the descriptor.
#include "vx/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vx {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void FileLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<FileLock, std::error_code> lock_file(const std::filesystem::path& path, LockWait wait) {
    int fd;
    // Never blocking: a FIFO at the name must not hold the caller.
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    FileLock lock(fd);
    const int op = LOCK_EX | (wait == LockWait::try_once ? LOCK_NB : 0);
    int rc;
    do rc = ::flock(fd, op);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return lock;
}

}  // namespace vx
