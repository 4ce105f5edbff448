// A read-only memory mapping of one whole regular file, the one way code above
// the platform layer reads large files (weights, checkpoints) without copying
// them. It owns the mapping, not the descriptor: the file is closed once
// mapped. Writing through the mapping is impossible (PROT_READ).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace vx {

class MappedFile {
public:
    // The access pattern the kernel should expect (madvise).
    enum class Advice { normal, sequential, random, will_need };

    // Opens O_RDONLY | O_CLOEXEC and maps the whole file. Anything but a
    // regular file (a folder, a FIFO, a device) fails with EINVAL before it
    // is mapped; an empty file maps to an empty span.
    static std::expected<MappedFile, std::error_code> open(const std::filesystem::path& path);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // Page-aligned start of the mapping (null when empty).
    const std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const std::byte> bytes() const { return {data_, size_}; }

    // A hint for the whole mapping; failures are ignored.
    void advise(Advice advice) const;
    // Gives back the pages that lie wholly inside [offset, offset + length)
    // once their bytes have been copied elsewhere (MADV_DONTNEED): they stop
    // counting towards the process's memory, and a later read brings them in
    // again from the file. Failures are ignored.
    void drop_pages(std::size_t offset, std::size_t length) const;

private:
    MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
    void release();

    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vx
