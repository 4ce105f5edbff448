// The tensor file format: writing through vx::write_file_atomic, reading with
// every header field checked, against the file's size too, before it is used
// or any memory is taken for the values.
#include "vx/worker/tensor_file.h"

#include "vx/file.h"
#include "vx/worker/worker_messages.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <string_view>

namespace vx::worker {

namespace {

constexpr std::string_view kMagic = "VXTN";
constexpr size_t kMaxRank = 8;

template <class T>
void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
bool take(std::string_view& in, T& v) {
    if (in.size() < sizeof v) return false;
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return true;
}

std::string_view type_name(DType t) { return t == DType::F32 ? "f32" : "i32"; }

std::string shape_text(std::span<const int64_t> shape) {
    std::string s;
    for (int64_t d : shape) s += (s.empty() ? "" : ", ") + std::to_string(d);
    return s;
}

}  // namespace

Tensor Tensor::floats(std::vector<int64_t> shape, std::vector<float> values) {
    return {DType::F32, std::move(shape), std::move(values), {}};
}

Tensor Tensor::ints(std::vector<int64_t> shape, std::vector<int32_t> values) {
    return {DType::I32, std::move(shape), {}, std::move(values)};
}

std::expected<void, std::string> write_tensor(const std::filesystem::path& path, const Tensor& t) {
    std::string bytes(kMagic);
    put(bytes, kTensorFileVersion);
    put(bytes, static_cast<uint32_t>(t.dtype));
    put(bytes, static_cast<uint32_t>(t.shape.size()));
    for (int64_t d : t.shape) put(bytes, d);
    if (t.dtype == DType::F32)
        bytes.append(reinterpret_cast<const char*>(t.f32.data()), t.f32.size() * sizeof(float));
    else
        bytes.append(reinterpret_cast<const char*>(t.i32.data()), t.i32.size() * sizeof(int32_t));
    if (auto ok = write_file_atomic(path, bytes); !ok)
        return std::unexpected(fmt::format(msg::kWriteFailed, write_failure_text(path, ok.error())));
    return {};
}

// Reads `n` bytes at `offset` of `fd` into `out`; false on a short read.
bool read_at(int fd, char* out, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out += r;
        offset += static_cast<std::uint64_t>(r);
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::expected<Tensor, std::string> read_tensor(const std::filesystem::path& path, DType dtype,
                                               std::span<const int64_t> want) {
    // The header is read and checked against the file's size before any
    // memory is taken for the values: a sparse giant costs nothing.
    auto file = open_regular(path);
    if (!file) return std::unexpected(fmt::format(msg::kReadFailed, read_failure_text(path, file.error(), SIZE_MAX)));
    const std::size_t head_max = kMagic.size() + 3 * sizeof(uint32_t) + kMaxRank * sizeof(int64_t);
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(file->size, head_max)), '\0');
    if (!read_at(file->fd.get(), head.data(), head.size(), 0))
        return std::unexpected(fmt::format(msg::kTensorBroken, path.string()));
    std::string_view in(head);
    if (!in.starts_with(kMagic)) return std::unexpected(fmt::format(msg::kNotTensorFile, path.string()));
    in.remove_prefix(kMagic.size());
    uint32_t version = 0, type = 0, rank = 0;
    if (!take(in, version) || !take(in, type) || !take(in, rank))
        return std::unexpected(fmt::format(msg::kTensorBroken, path.string()));
    if (version != kTensorFileVersion) return std::unexpected(fmt::format(msg::kTensorVersion, version, path.string()));
    if (type != static_cast<uint32_t>(DType::F32) && type != static_cast<uint32_t>(DType::I32))
        return std::unexpected(fmt::format(msg::kTensorBroken, path.string()));
    if (type != static_cast<uint32_t>(dtype))
        return std::unexpected(fmt::format(msg::kTensorType, path.string(), type_name(dtype)));
    if (rank > kMaxRank) return std::unexpected(fmt::format(msg::kTensorBroken, path.string()));
    const std::uint64_t data_at = kMagic.size() + 3 * sizeof(uint32_t) + rank * sizeof(int64_t);
    if (file->size < data_at) return std::unexpected(fmt::format(msg::kTensorBroken, path.string()));
    const std::uint64_t data_bytes = file->size - data_at;
    Tensor t;
    t.dtype = dtype;
    uint64_t count = 1;
    for (uint32_t i = 0; i < rank; ++i) {
        int64_t d = 0;
        // Extents are bounded by the bytes present, so the product cannot overflow.
        if (!take(in, d) || d < 0 || static_cast<uint64_t>(d) > data_bytes)
            return std::unexpected(fmt::format(msg::kTensorBroken, path.string()));
        count *= static_cast<uint64_t>(d);
        if (count > data_bytes) return std::unexpected(fmt::format(msg::kTensorBroken, path.string()));
        t.shape.push_back(d);
    }
    if (data_bytes != count * 4) return std::unexpected(fmt::format(msg::kTensorBroken, path.string()));
    bool fits = t.shape.size() == want.size();
    for (size_t i = 0; fits && i < want.size(); ++i) fits = want[i] < 0 || want[i] == t.shape[i];
    if (!fits) return std::unexpected(fmt::format(msg::kTensorShape, path.string(), shape_text(t.shape)));
    char* values = nullptr;
    if (dtype == DType::F32) {
        t.f32.resize(count);
        values = reinterpret_cast<char*>(t.f32.data());
    } else {
        t.i32.resize(count);
        values = reinterpret_cast<char*>(t.i32.data());
    }
    if (!read_at(file->fd.get(), values, static_cast<std::size_t>(data_bytes), data_at))
        return std::unexpected(fmt::format(msg::kTensorBroken, path.string()));
    return t;
}

}  // namespace vx::worker
