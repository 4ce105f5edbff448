// Opening weight files: the safetensors reader over the mapping (our JSON
// codec for the header), GGUF through ggml's gguf reader over the same
// mapping, every extent checked against the file; then the ggml tensors that
// point into the mapping, and the weight store's names and shape checks.
#include "vx/tensor/weights.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gguf.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "ggml_errors.h"
#include "vx/json.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::tensor {
namespace {

// Taken off the front of GGUF tensor names in parse_gguf, so callers ask for "double_blocks.0..."
// whether or not the file has it. Safetensors names are kept as they are.
constexpr std::string_view kDiffusionPrefix = "model.diffusion_model.";

// An unexpected converts to a Result of any value type, so this one helper serves all the
// functions below.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

struct DtypeRow {
    std::string_view name;
    ggml_type type;
};
// The dtype spellings accepted in a safetensors header; anything else is refused by name. The
// integer types can be opened and listed, but WeightStore::get does not hand them out.
constexpr DtypeRow kDtypes[] = {
    {"F32", GGML_TYPE_F32}, {"F16", GGML_TYPE_F16}, {"BF16", GGML_TYPE_BF16}, {"F64", GGML_TYPE_F64},
    {"I64", GGML_TYPE_I64}, {"I32", GGML_TYPE_I32}, {"I16", GGML_TYPE_I16},   {"I8", GGML_TYPE_I8},
};

// The bytes of `shape` in `type` (whole blocks of a block type), or nothing
// on overflow or a negative size.
std::optional<size_t> byte_size(const Shape& shape, ggml_type type) {
    // Counts the values first, then turns them into bytes by blocks. F32 [2, 2] gives 4 values of
    // 4 bytes, 16. Q8_0 [6, 64] gives 384 values, 12 blocks of 32, at 34 bytes each 408. An empty
    // shape is a single value.
    size_t n = 1;
    for (int64_t d : shape) {
        if (d < 0 || __builtin_mul_overflow(n, static_cast<size_t>(d), &n)) return std::nullopt;
    }
    const size_t block = size_t(ggml_blck_size(type));
    // A block size of 0 would divide by zero, so it is tested first and counts as no size.
    if (block == 0 || __builtin_mul_overflow(n / block, ggml_type_size(type), &n)) return std::nullopt;
    return n;
}

// Mapped data must be aligned to its element (quantized blocks hold halves).
size_t alignment_of(ggml_type type) { return ggml_is_quantized(type) ? 2 : ggml_type_size(type); }

}  // namespace

Result<std::shared_ptr<WeightFile>> WeightFile::open(const std::filesystem::path& path,
                                                     const WeightFileParams& params) {
    route_ggml_log();
    std::shared_ptr<WeightFile> f(new WeightFile());
    f->path_ = path;
    auto map = MappedFile::open(path);
    if (!map) return fail(fmt::format(msg::kOpenFailed, path.filename().string(), map.error().message()));
    f->map_ = std::move(*map);
    f->map_.advise(params.advice);
    // The format is decided by the first four bytes, not by the file's extension. What does not
    // start with the magic, including a file shorter than it, goes to the safetensors reader,
    // which then gives the error.
    const bool gguf = f->map_.size() >= 4 && std::memcmp(f->map_.data(), "GGUF", 4) == 0;
    if (auto ok = gguf ? f->parse_gguf() : f->parse_safetensors(params); !ok) return fail(ok.error());
    // Must follow the parser, because it indexes and sorts the entries the parser collected. If
    // either fails, f goes out of scope and the destructor frees what was built so far.
    if (auto ok = f->finish(); !ok) return fail(ok.error());
    return f;
}

Result<void> WeightFile::parse_safetensors(const WeightFileParams& params) {
    const std::string file = path_.filename().string();
    const size_t size = map_.size();
    if (size < 8) return fail(fmt::format(msg::kHeaderTruncated, file));
    uint64_t n = 0;
    // The length is stored lowest byte first, so the loop starts at the highest byte and shifts it
    // up: 00 10 and six zeros give 4096.
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(map_.data()[i]);
    // The limit is tested before the file size, so a claim of 2^40 bytes is reported as too large
    // and not as past the end.
    if (n > params.max_header_bytes) return fail(fmt::format(msg::kHeaderTooLarge, file, n, params.max_header_bytes));
    // Written as a subtraction because n + 8 could wrap for a huge n; size - 8 cannot, as shorter
    // files were refused above.
    if (n > size - 8) return fail(fmt::format(msg::kHeaderPastEnd, file, n, size - 8));
    const std::string_view text(reinterpret_cast<const char*>(map_.data()) + 8, n);
    auto header = vx::json::parse(text);
    if (!header) return fail(fmt::format(msg::kHeaderNotJson, file, header.error().text()));
    if (!header->is_object()) return fail(fmt::format(msg::kHeaderNotObject, file));
    // The offsets in the header count from here, not from the start of the file.
    const size_t data_start = 8 + n;
    const size_t data_size = size - data_start;

    for (const auto& [name, v] : header->items()) {
        // The format reserves this key for free text about the file; it has no dtype or shape and
        // would fail the checks below.
        if (name == "__metadata__") continue;
        auto malformed = [&](std::string_view what) { return fail(fmt::format(msg::kEntryMalformed, name, file, what)); };
        if (!v.is_object()) return malformed("not an object");
        auto dt = v.find("dtype");
        auto sh = v.find("shape");
        auto off = v.find("data_offsets");
        if (dt == v.end() || !dt->is_string()) return malformed("no dtype text");
        if (sh == v.end() || !sh->is_array()) return malformed("no shape list");
        // Unsigned numbers are required, so negative and fractional offsets stop here and the
        // later reads as uint64_t keep their value.
        if (off == v.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
            !(*off)[1].is_number_unsigned())
            return malformed("data_offsets is not a pair of byte offsets");
        TensorEntry e;
        e.name = name;
        for (const auto& d : *sh) {
            // Shapes are kept as int64_t, so a larger count would turn negative in the cast.
            if (!d.is_number_unsigned() || d.get<uint64_t>() > uint64_t(INT64_MAX)) return malformed("a size is not a count");
            e.shape.push_back(static_cast<int64_t>(d.get<uint64_t>()));
        }
        const std::string dtype = dt->get<std::string>();
        auto row = std::find_if(std::begin(kDtypes), std::end(kDtypes), [&](const DtypeRow& r) { return r.name == dtype; });
        if (row == std::end(kDtypes)) return fail(fmt::format(msg::kUnknownDtype, name, file, dtype));
        e.type = row->type;
        const uint64_t begin = (*off)[0].get<uint64_t>(), end = (*off)[1].get<uint64_t>();
        // With begin <= end <= data_size settled, neither end - begin nor data_start + begin can
        // wrap further down.
        if (begin > end || end > data_size)
            return fail(fmt::format(msg::kOffsetsOutside, name, file, begin, end, data_size));
        const auto need = byte_size(e.shape, e.type);
        if (!need) return fail(fmt::format(msg::kSizeOverflow, name, file, shape_text(e.shape), dtype));
        // The size must match exactly, in both directions: F32 [2, 2] needs 16 bytes, so a range
        // of 12 is refused, and so is one of 20.
        if (*need != end - begin)
            return fail(fmt::format(msg::kSizeMismatch, name, file, end - begin, shape_text(e.shape), dtype, *need));
        // From here on the offset counts from the start of the file, as it does for GGUF entries,
        // so tensor() can add it to the mapping's base for either format.
        e.offset = data_start + begin;
        e.bytes = end - begin;
        entries_.push_back(std::move(e));
    }
    return {};
}

Result<void> WeightFile::parse_gguf() {
    const std::string file = path_.filename().string();
    ggml_context* meta = nullptr;
    // The first field asks for tensor headers without data, and the second receives the context
    // that holds them. The values stay in the mapping.
    gguf_init_params ip{true, &meta};
    // Has to exist before the reader runs, since the first message it holds becomes the reason in
    // the error text.
    GgmlErrors errors;
    gguf_context* g = gguf_init_from_buffer(map_.data(), map_.size(), ip);
    if (!g)
        return fail(fmt::format(msg::kGgufUnreadable, file, errors.first().empty() ? msg::kGgufNoReason : errors.first()));
    // From here on a failure is put into out and ends the loop instead of returning, so that both
    // contexts are freed at the bottom.
    Result<void> out;
    const size_t data = gguf_get_data_offset(g);
    for (int64_t i = 0; i < gguf_get_n_tensors(g) && out; ++i) {
        TensorEntry e;
        e.name = gguf_get_tensor_name(g, i);
        // Looks up the name as the file has it, so this must come before the prefix is taken off.
        // The header in meta supplies the shape.
        const ggml_tensor* t = ggml_get_tensor(meta, e.name.c_str());
        if (!t) {
            out = fail(fmt::format(msg::kGgufUnreadable, file, fmt::format(msg::kGgufNoTensor, e.name)));
            break;
        }
        e.type = gguf_get_tensor_type(g, i);
        e.shape = shape_of(t);
        e.bytes = gguf_get_tensor_size(g, i);
        // The reader's own sizes wrap at 64 bits: 2^40 × 2^40 values give 0 bytes.
        const auto need = byte_size(e.shape, e.type);
        if (!need) {
            out = fail(fmt::format(msg::kSizeOverflow, e.name, file, shape_text(e.shape), type_text(e.type)));
            break;
        }
        if (*need != e.bytes) {
            out = fail(fmt::format(msg::kGgufSizeDiffers, e.name, file, e.bytes, shape_text(e.shape), type_text(e.type), *need));
            break;
        }
        // Shortening can make two different names equal; finish() then refuses the file as having
        // a duplicate.
        if (e.name.starts_with(kDiffusionPrefix)) e.name.erase(0, kDiffusionPrefix.size());
        size_t end = 0;
        // Two sums can wrap: the data section's start plus the tensor's offset, and that plus its
        // size. Both are tested before the end is compared with the file, since a wrapped end
        // would look small enough.
        if (__builtin_add_overflow(data, gguf_get_tensor_offset(g, i), &e.offset) ||
            __builtin_add_overflow(e.offset, e.bytes, &end) || end > map_.size())
            out = fail(fmt::format(msg::kGgufOutside, e.name, file, e.offset, e.offset + e.bytes, map_.size()));
        else
            entries_.push_back(std::move(e));
    }
    // The entries hold their own copies of names and shapes, so nothing points into these contexts
    // once they are freed.
    gguf_free(g);
    ggml_free(meta);
    return out;
}

// The name index, the overlap check and the ggml side: one context for the
// tensor headers and one buffer over the whole mapping.
Result<void> WeightFile::finish() {
    const std::string file = path_.filename().string();
    // The index stores positions in entries_, so entries_ must not be reordered or shortened
    // afterwards. The sort below works on a separate list of pointers for that reason.
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!index_.emplace(entries_[i].name, i).second)
            return fail(fmt::format(msg::kDuplicateName, entries_[i].name, file));
    }
    // Empty tensors are left out: they occupy no bytes, so one may share its offset with another
    // tensor without a conflict.
    std::vector<const TensorEntry*> by_offset;
    for (const auto& e : entries_)
        if (e.bytes > 0) by_offset.push_back(&e);
    std::sort(by_offset.begin(), by_offset.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
    // After sorting, comparing neighbours is enough, because if any two ranges overlap then some
    // adjacent pair does. With [0,16) and [8,24), 8 < 16 is an overlap, while a range starting at
    // 16 would pass.
    for (size_t i = 1; i < by_offset.size(); ++i) {
        if (by_offset[i]->offset < by_offset[i - 1]->offset + by_offset[i - 1]->bytes)
            return fail(fmt::format(msg::kOverlap, by_offset[i - 1]->name, by_offset[i]->name, file));
    }
    // Room for two headers per entry, since tensor() can make each one both as stored and widened
    // to F32, and a few to spare. The context holds headers alone, no values.
    ggml_init_params p{(2 * entries_.size() + 8) * ggml_tensor_overhead(), nullptr, true};
    meta_ = ggml_init(p);
    if (map_.size() > 0) {
        auto cpu = cpu_backend();
        if (!cpu) return fail(cpu.error());
        // Wraps the mapped bytes as a ggml buffer without copying them, so the mapping has to
        // outlive it. The const_cast is there because the call takes a plain pointer.
        mapped_buf_ = ggml_backend_dev_buffer_from_host_ptr((*cpu)->device, const_cast<std::byte*>(map_.data()),
                                                            map_.size(), map_.size());
    }
    return {};
}

WeightFile::~WeightFile() {
    // The buffers go first and the mapping last: this body runs before the member map_ is
    // destroyed, so mapped_buf_ is gone before its memory is. Tensors handed out by tensor() end
    // here too.
    for (auto* b : owned_) ggml_backend_buffer_free(b);
    if (mapped_buf_) ggml_backend_buffer_free(mapped_buf_);
    if (meta_) ggml_free(meta_);
}

const TensorEntry* WeightFile::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// Each copy gets a buffer of its own, kept in owned_ until the file is destroyed. The method takes
// no lock itself and relies on tensor() holding mu_ while it appends.
Result<ggml_backend_buffer*> WeightFile::owned_buffer(const std::string& name, size_t bytes) {
    auto buft = cpu_buffer_type();
    if (!buft) return fail(buft.error());
    ggml_backend_buffer* b = ggml_backend_buft_alloc_buffer(*buft, bytes);
    if (!b) return fail(fmt::format(msg::kOutOfMemory, name, bytes));
    owned_.push_back(b);
    return b;
}

Result<ggml_tensor*> WeightFile::tensor(const TensorEntry& e, bool widen_f32) {
    // For other types the request to widen is dropped before the lookup, so a quantized tensor
    // asked for both ways has one cache entry and one header.
    widen_f32 = widen_f32 && (e.type == GGML_TYPE_F16 || e.type == GGML_TYPE_BF16 || e.type == GGML_TYPE_F32);
    // Held to the end, because concurrent callers share the cache, the header context and the list
    // of owned buffers. It also keeps two threads from making the same tensor twice.
    std::lock_guard lock(mu_);
    if (auto it = made_.find({e.name, widen_f32}); it != made_.end()) return it->second;
    if (e.shape.size() > 4) return fail(fmt::format(msg::kRankTooHigh, e.name, e.shape.size()));
    int64_t ne[4] = {1, 1, 1, 1};  // sizes of 0 are allowed here, unlike to_ne
    // Shapes are outermost first and ggml's sizes innermost first, so the order is reversed and
    // the rest stays 1: [8, 16] becomes {16, 8, 1, 1}.
    for (size_t i = 0; i < e.shape.size(); ++i) ne[e.shape.size() - 1 - i] = e.shape[i];
    const ggml_type type = widen_f32 ? GGML_TYPE_F32 : e.type;
    ggml_tensor* t = ggml_new_tensor(meta_, type, 4, ne);
    ggml_set_name(t, e.name.c_str());
    const std::byte* src = map_.data() + e.offset;
    // A view needs all three: no widening asked for, an address aligned for the type, and at least
    // one byte. An F32 tensor with widening requested is copied even when it is aligned, which
    // gives the caller memory apart from the file.
    if (!widen_f32 && reinterpret_cast<uintptr_t>(src) % alignment_of(e.type) == 0 && e.bytes != 0) {
        ggml_backend_tensor_alloc(mapped_buf_, t, const_cast<std::byte*>(src));
    } else {
        // an owned copy: widened, or in the stored type where the mapping cannot serve
        auto buf = owned_buffer(e.name, std::max<size_t>(ggml_nbytes(t), 1));
        if (!buf) return fail(buf.error());
        ggml_backend_tensor_alloc(*buf, t, ggml_backend_buffer_get_base(*buf));
        // Equal types mean the copy was made for alignment, for an empty tensor or for an F32
        // request on F32 data, so the bytes are taken as they are.
        if (type == e.type)
            std::memcpy(t->data, src, e.bytes);
        else
            ggml_get_type_traits(e.type)->to_float(src, static_cast<float*>(t->data), ggml_nelements(t));
        // Must come after the copy, which reads from these pages. From now on the values are
        // served from the owned buffer, so keeping both would double the memory in use.
        map_.drop_pages(e.offset, e.bytes);
    }
    made_.emplace(std::pair{e.name, widen_f32}, t);
    return t;
}

WeightStore WeightStore::scope(std::string_view component) const {
    // Works on a copy, so one store can be scoped several times for sibling layers.
    WeightStore s = *this;
    s.prefix_.emplace_back(component);
    return s;
}

std::string WeightStore::full_name(std::string_view name) const {
    std::string out;
    // Puts a dot after each component: "layers.0" and "self_attn" with the name "bias" give
    // "layers.0.self_attn.bias". Without components the name is returned as it is.
    for (const auto& p : prefix_) {
        out += p;
        out += '.';
    }
    out += name;
    return out;
}

bool WeightStore::contains(std::string_view name) const { return file_->find(full_name(name)) != nullptr; }

Result<ggml_tensor*> WeightStore::get(const Shape& expected, std::string_view name) const {
    const std::string full = full_name(name);
    const TensorEntry* e = file_->find(full);
    if (!e) return fail(fmt::format(msg::kCannotFind, full));
    // Compares rank, sizes and their order, so a transposed matrix is refused although its byte
    // count is the same.
    if (e->shape != expected)
        return fail(fmt::format(msg::kShapeMismatch, full, shape_text(expected), shape_text(e->shape)));
    // Integer tensors would reach ops that abort on them (a row lookup into I16).
    if (e->type == GGML_TYPE_I8 || e->type == GGML_TYPE_I16 || e->type == GGML_TYPE_I32 || e->type == GGML_TYPE_I64)
        return fail(fmt::format(msg::kNotAWeight, full, type_text(e->type)));
    // Vectors such as biases are asked for as F32, which costs little memory. Matrices keep their
    // stored type, so large ones can stay in the mapping: an F16 [8] is widened, a BF16 [8, 16] is
    // not.
    return file_->tensor(*e, expected.size() == 1);
}

}  // namespace vx::tensor
