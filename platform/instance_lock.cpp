// The single-instance lock (vx/instance_lock.h): folder checks, the lock
// file and the process-wide holder of its descriptor, which is never closed.
#include "vx/instance_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vx {
namespace {

std::string os_error(std::string_view what, const fs::path& p, int err) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// Creates `dir` 0700 when missing and checks that it is a private folder of ours.
std::expected<void, std::string> ensure_lock_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("cannot create", dir, errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error("cannot examine", dir, errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("refusing {}: it is a symbolic link", dir.string()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("refusing {}: not a folder", dir.string()));
    if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("refusing {}: owned by another user", dir.string()));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(os_error("cannot restrict", dir, errno));
    return {};
}

std::mutex g_mu;
int g_fd = -1;  // held until the process ends

}  // namespace

std::expected<fs::path, std::string> instance_lock_dir() {
    // A runtime folder that is set but unusable (not created yet, say) falls
    // back to the per-user folder rather than leaving the program unguarded.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        fs::path dir = fs::path(runtime) / "vexlume";
        if (ensure_lock_dir(dir)) return dir;
    }
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    fs::path dir = tmp / fmt::format("vexlume-{}", ::geteuid());
    if (auto ok = ensure_lock_dir(dir); !ok) return std::unexpected(ok.error());
    return dir;
}

InstanceLock acquire_instance_lock(std::string* why) {
    std::lock_guard lock(g_mu);
    if (g_fd >= 0) return InstanceLock::Acquired;
    auto fail = [&](std::string text) {
        if (why) *why = std::move(text);
        return InstanceLock::Unavailable;
    };

    auto dir = instance_lock_dir();
    if (!dir) return fail(dir.error());
    fs::path file = *dir / kInstanceLockFile;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return fail(os_error("cannot open", file, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(fmt::format("refusing {}: not a regular file of ours", file.string()));
    }
    if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);

    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return InstanceLock::HeldElsewhere;
        return fail(os_error("cannot lock", file, err));
    }
    // The holder's pid, for whoever looks at the file; the lock is what counts.
    std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    g_fd = fd;
    return InstanceLock::Acquired;
}

}  // namespace vx
