// The read-only file mapping of vx/mapped_file.h: open, check the file is a
// regular one, mmap the whole of it and close the descriptor again.
#include "vx/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vx {
namespace {

std::unexpected<std::error_code> map_failure(int err) { return std::unexpected(std::error_code(err, std::system_category())); }

}  // namespace

std::expected<MappedFile, std::error_code> MappedFile::open(const std::filesystem::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return map_failure(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return map_failure(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return map_failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return MappedFile();
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) return map_failure(err);
    return MappedFile(static_cast<const std::byte*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

void MappedFile::advise(Advice advice) const {
    if (!data_) return;
    int how = MADV_NORMAL;
    switch (advice) {
        case Advice::normal: how = MADV_NORMAL; break;
        case Advice::sequential: how = MADV_SEQUENTIAL; break;
        case Advice::random: how = MADV_RANDOM; break;
        case Advice::will_need: how = MADV_WILLNEED; break;
    }
    ::madvise(const_cast<std::byte*>(data_), size_, how);
}

void MappedFile::drop_pages(std::size_t offset, std::size_t length) const {
    if (!data_ || offset >= size_) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t end = std::min(size_, offset + std::min(length, size_ - offset));
    const std::size_t first = (offset + page - 1) / page * page;
    // the mapping's last page may end short of a page boundary: it is whole
    const std::size_t last = end == size_ ? (end + page - 1) / page * page : end / page * page;
    if (last > first) ::madvise(const_cast<std::byte*>(data_) + first, last - first, MADV_DONTNEED);
}

}  // namespace vx
