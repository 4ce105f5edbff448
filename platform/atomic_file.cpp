// Temp-file-and-rename writes for every file the program saves whole.
#include "vx/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace vx {

namespace {

std::string sys_error(int err) { return std::strerror(err); }

// A write may take only part of the bytes, so the rest is offered again. On false, errno still
// holds the reason.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Twelve hex digits, from the low 48 bits of one draw; each thread has its own generator, so no
// lock is needed.
std::string temp_suffix() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string s = ".tmp-";
    uint64_t v = gen();
    for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(digits[v & 15]);
    return s;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::filesystem::path tmp = path;
    // A sibling in the same folder stays on the same file system, which rename needs.
    tmp += temp_suffix();
    // O_EXCL makes a name already taken an error, returned to the caller without another try.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(sys_error(errno));
    // The data is flushed before the rename, so a crash cannot leave the final name on a
    // half-written file.
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        // Saved first, because close and unlink may change errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error(err));
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error(err));
    }
    // Make the rename itself durable; a failure here leaves the new file in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace vx
