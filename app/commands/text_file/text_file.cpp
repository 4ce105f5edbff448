// read_text_file / write_text_file: see text_file.h. The write goes to a
// ".<name>.<random>.tmp" sibling (created exclusively, flushed to disk) and is
// renamed over the target; on any failure the sibling is removed again.
#include "vx/utf8.h"
#include "vx/text_file/text_file.h"

#include "vx/shell/shell_messages.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vx::app::text_file {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error_text(err)); }

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// The path the bytes end up at: a symbolic link is followed to its final target.
fs::path write_target(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path target = fs::weakly_canonical(p, ec);
    return ec ? p : target;
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<std::string, std::string> read_text_file(std::string_view path) {
    Fd f{::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) return os_failure(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    if (!vx::utf8::valid(out)) return std::unexpected(std::string(msg::kNotUtf8));
    return out;
}

std::expected<vx::Json, std::string> write_text_file(std::string_view path_text, std::string_view content) {
    if (path_text.empty()) return os_failure(ENOENT);
    const fs::path target = write_target(fs::path(std::string(path_text)));
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!target.has_filename()) return os_failure(EISDIR);

    // The target's current permissions carry over; a new file gets 0666 less the umask.
    mode_t mode = 0666;
    struct stat st {};
    bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) return os_failure(EISDIR);

    std::random_device rd;
    fs::path tmp;
    Fd f;
    for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
        tmp = dir / fmt::format(".{}.{:08x}.tmp", target.filename().string(), rd());
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (f.fd < 0 && errno != EEXIST) return os_failure(errno);
    }
    if (f.fd < 0) return os_failure(EEXIST);

    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return os_failure(err);
    };
    if (existed && ::fchmod(f.fd, st.st_mode & 07777) != 0) return fail(errno);
    if (auto w = write_all(f.fd, content); !w) return fail(w.error());
    if (::fsync(f.fd) != 0) return fail(errno);
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    return vx::Json(nullptr);
}

}  // namespace vx::app::text_file
