// Advisory locks between processes (and between threads, which open the file
// each on their own): an exclusive flock on a small lock file, held while the
// FileLock lives. The lock file itself is left in place; the kernel drops the
// lock when the descriptor closes, also when the process dies.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace vx {

class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }  // the locked descriptor, -1 when none
    void release();

private:
    int fd_ = -1;
};

enum class LockWait {
    block,     // wait until the other holder lets go
    try_once,  // fail with EWOULDBLOCK when someone else holds it
};

// Opens `path` (created 0600 when missing, close-on-exec, without blocking
// on a FIFO, a link at the path refused) and takes an exclusive lock on it. The folder must exist.
std::expected<FileLock, std::error_code> lock_file(const std::filesystem::path& path,
                                                   LockWait wait = LockWait::block);

}  // namespace vx
