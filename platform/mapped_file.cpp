// The read-only file mapping of vx/mapped_file.h: open the regular file
// (open_regular), mmap the whole of it and close the descriptor again.
#include "vx/mapped_file.h"

#include "vx/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vx {
namespace {

// Each mapping has one owner: open creates it, a move hands the pointer and size over and leaves
// null and zero behind, and release, shared by the destructor and move assignment, unmaps it.
// advise and drop_pages are const since they only tell the kernel how to treat the pages, and both
// return at once when nothing is mapped.
std::unexpected<std::error_code> map_failure(int err) { return std::unexpected(std::error_code(err, std::system_category())); }

}  // namespace

std::expected<MappedFile, std::error_code> MappedFile::open(const std::filesystem::path& path) {
    auto file = open_regular(path);
    if (!file) return std::unexpected(file.error());
    const auto size = static_cast<std::size_t>(file->size);
    // mmap rejects a length of zero, so an empty file gives an empty object instead of an error.
    if (size == 0) return MappedFile();
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->fd.get(), 0);
    if (p == MAP_FAILED) return map_failure(errno);
    return MappedFile(static_cast<const std::byte*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // Unmap the current pages before data_ is overwritten, or their address would be lost.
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

// Only pages wholly inside the range are dropped, so neighbouring bytes stay resident. With
// 4096-byte pages, size 10000, offset 100 and length 9000, end is 9100, first is 4096 and last is
// 8192: one page goes.
void MappedFile::drop_pages(std::size_t offset, std::size_t length) const {
    if (!data_ || offset >= size_) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Clamping length to the bytes left keeps offset + length from overflowing.
    const std::size_t end = std::min(size_, offset + std::min(length, size_ - offset));
    const std::size_t first = (offset + page - 1) / page * page;
    // the mapping's last page may end short of a page boundary: it is whole
    const std::size_t last = end == size_ ? (end + page - 1) / page * page : end / page * page;
    if (last > first) ::madvise(const_cast<std::byte*>(data_) + first, last - first, MADV_DONTNEED);
}

}  // namespace vx
