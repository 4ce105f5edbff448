// The test helpers of vx/tensor/testing/fixtures.h.
#include "vx/tensor/testing/fixtures.h"

#include <ggml.h>
#include <gguf.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "vx/file.h"
#include "vx/testing/test_home.h"

namespace vx::tensor::testing {

Result<Npy> read_npy(const std::filesystem::path& path) {
    auto bytes = vx::read_file(path);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", path.string(), bytes.error().message()));
    const std::string& b = *bytes;
    if (b.size() < 10 || b.compare(0, 6, "\x93NUMPY") != 0) return std::unexpected(path.string() + ": not a .npy file");
    const int major = static_cast<uint8_t>(b[6]);
    // Format version 1 has a two-byte header length, later ones four bytes. It is little-endian:
    // bytes 76 00 (hex) mean 118, so the data starts at 10 + 118 = 128.
    const size_t len_size = major == 1 ? 2 : 4;
    size_t hlen = 0;
    for (size_t i = 0; i < len_size; ++i) hlen |= size_t(static_cast<uint8_t>(b[8 + i])) << (8 * i);
    const size_t start = 8 + len_size + hlen;
    if (start > b.size()) return std::unexpected(path.string() + ": truncated header");
    const std::string header = b.substr(8 + len_size, hlen);
    std::smatch m;
    // Big-endian data ('>') fails to match here. The pattern is wider than what can be converted:
    // i8 or i2 passes and is refused at the first value below.
    if (!std::regex_search(header, m, std::regex("'descr': *'([<|]?)([fi])([248])'")))
        return std::unexpected(path.string() + ": unsupported dtype in " + header);
    if (header.find("'fortran_order': True") != std::string::npos) return std::unexpected(path.string() + ": Fortran order");
    const char kind = m[2].str()[0];
    const int width = m[3].str()[0] - '0';
    Npy out;
    std::smatch sm;
    if (!std::regex_search(header, sm, std::regex("'shape': *\\(([^)]*)\\)"))) return std::unexpected(path.string() + ": no shape");
    const std::string dims = sm[1];
    const std::regex number("[0-9]+");
    // Picking out digit runs copes with the trailing comma of a one-axis shape such as (3,).
    for (std::sregex_iterator it(dims.begin(), dims.end(), number), end; it != end; ++it)
        out.shape.push_back(std::stoll(it->str()));
    // Starting at 1 makes the empty shape () a scalar with one value; an axis of 0 gives no
    // values.
    size_t n = 1;
    for (int64_t d : out.shape) n *= static_cast<size_t>(d);
    if (start + n * width > b.size()) return std::unexpected(path.string() + ": truncated data");
    out.values.resize(n);
    const char* p = b.data() + start;
    // The copies go through memcpy because the data in the string need not be aligned for its
    // type. An i4 value beyond 2^24 may be rounded, since float has 24 bits of mantissa.
    for (size_t i = 0; i < n; ++i, p += width) {
        if (kind == 'f' && width == 4) { float v; std::memcpy(&v, p, 4); out.values[i] = v; }
        else if (kind == 'f' && width == 8) { double v; std::memcpy(&v, p, 8); out.values[i] = float(v); }
        else if (kind == 'f' && width == 2) { ggml_fp16_t v; std::memcpy(&v, p, 2); out.values[i] = ggml_fp16_to_fp32(v); }
        else if (kind == 'i' && width == 4) { int32_t v; std::memcpy(&v, p, 4); out.values[i] = float(v); }
        else return std::unexpected(path.string() + ": unsupported dtype");
    }
    return out;
}

// Builds the tensors in a ggml context, then the whole file in memory, and writes it in one go.
// Each tensor must bring as many values as its shape multiplies to, because the conversions below
// take their counts from the shape.
Result<void> write_gguf(const std::filesystem::path& path, const std::vector<GgufTensor>& tensors) {
    size_t data_bytes = 0;
    // The context allocates the data itself, so its size must be known up front; the 64 extra
    // bytes per tensor leave room for alignment padding.
    for (const auto& t : tensors) data_bytes += ggml_row_size(t.type, static_cast<int64_t>(t.values.size())) + 64;
    ggml_init_params p{data_bytes + (tensors.size() + 1) * ggml_tensor_overhead(), nullptr, false};
    ggml_context* ctx = ggml_init(p);
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "vexlume-test");
    // Starts as success. A bad tensor sets the error and leaves the loop, so no file is written
    // but both contexts are still freed at the end.
    Result<void> out;
    for (const auto& t : tensors) {
        int64_t ne[4];
        // ggml's name limit counts the terminating null, hence >= here and one less in the
        // message.
        if (t.name.size() >= GGML_MAX_NAME) {
            out = std::unexpected(fmt::format("tensor {}: GGUF names have at most {} bytes", t.name, GGML_MAX_NAME - 1));
            break;
        }
        // to_ne must succeed before ne[0] is read. Blocks run along the innermost axis: with
        // Q8_0's blocks of 32, a row of 64 fits and one of 40 does not.
        if (!to_ne(t.shape, ne) || ne[0] % ggml_blck_size(t.type) != 0) {
            out = std::unexpected(fmt::format("tensor {}: shape {} does not suit {}", t.name, shape_text(t.shape), type_text(t.type)));
            break;
        }
        ggml_tensor* gt = ggml_new_tensor(ctx, t.type, static_cast<int>(t.shape.size()), ne);
        ggml_set_name(gt, t.name.c_str());
        // The quantizer works row by row, so the outer axes are folded together: (2, 3, 64) has
        // 384 / 64 = 6 rows.
        const int64_t rows = ggml_nelements(gt) / ne[0];
        if (t.type == GGML_TYPE_F32)
            std::memcpy(gt->data, t.values.data(), ggml_nbytes(gt));
        else if (t.type == GGML_TYPE_F16)
            ggml_fp32_to_fp16_row(t.values.data(), static_cast<ggml_fp16_t*>(gt->data), ggml_nelements(gt));
        else
            ggml_quantize_chunk(t.type, t.values.data(), gt->data, 0, rows, ne[0], nullptr);
        gguf_add_tensor(g, gt);
    }
    if (out) {
        // The metadata (padded to the data alignment), then each tensor at its offset.
        std::string file(gguf_get_meta_size(g), '\0');
        gguf_get_meta_data(g, file.data());
        const size_t data_start = file.size();
        for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
            const ggml_tensor* gt = ggml_get_tensor(ctx, gguf_get_tensor_name(g, i));
            const size_t at = data_start + gguf_get_tensor_offset(g, i);
            // Growing to the end of each tensor fills the alignment gaps before it with zeros.
            file.resize(std::max(file.size(), at + ggml_nbytes(gt)));
            std::memcpy(file.data() + at, gt->data, ggml_nbytes(gt));
        }
        // Unsigned negation gives the distance to the next multiple, the alignment being a power
        // of two: 100 bytes at 32 get 28 more, and 128 get none.
        file.resize(file.size() + (-file.size() % gguf_get_alignment(g)));
        if (auto w = vx::write_file_atomic(path, file, {.sync = false}); !w) out = std::unexpected(w.error().message());
    }
    gguf_free(g);
    ggml_free(ctx);
    return out;
}

std::filesystem::path fixture_dir() { return vx::testing::build_dir() / "plugins" / "tensor" / "tests" / "fixtures"; }

std::optional<std::filesystem::path> real_models_dir() {
    const char* v = std::getenv("VEXLUME_REAL_MODELS_DIR");
    if (!v || !*v || !std::filesystem::is_directory(v)) return std::nullopt;
    return std::filesystem::path(v);
}

std::vector<float> ramp_values(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    // The product is taken in 64 bits, and the + 1 keeps seed 0 from starting at state 0.
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& x : v) {
        // A linear congruential step modulo 2^64. Its low bits repeat after short periods, so the
        // value is made from the top 24 bits: 0..16777215 less 2^23, over 2^23, runs from -1 to
        // just under 1, and float holds each step exactly.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>(static_cast<int64_t>(s >> 40) - (1 << 23)) / float(1 << 23);
    }
    return v;
}

double rel_l2(const std::vector<float>& got, const std::vector<float>& want) {
    // Infinity makes a check of the form "below a tolerance" fail instead of passing on an empty
    // or mismatched result.
    if (got.size() != want.size() || want.empty()) return INFINITY;
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        // Widened before subtracting, so the difference is not rounded to float. For got {3, 5}
        // and want {3, 4} the sums are 1 and 25, and the result is 0.2.
        num += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        den += double(want[i]) * want[i];
    }
    return std::sqrt(num / den);
}

}  // namespace vx::tensor::testing
