// The products of lane_product.h. Each thread claims groups of weight rows,
// lays a group out once in a buffer of its own so that one vector holds the
// same position of every row of the group (the lanes are the rows), then runs
// every activation column over it, so no sum is ever reduced across lanes.
// Q8_0: groups of eight rows; per block of 32 values, vector j holds values
// 4j..4j+3 of the eight rows; integer sums within a block, then one convert
// and one fused multiply-add per block for all eight rows. BF16: groups of
// sixteen rows as F32, a slice of the depth at a time; one fused multiply-add
// per value for eight rows, the activations widened from BF16 two at a time.
// F32: the same groups and slices without the widening, the activations read
// as they are and six columns a pass, or on AVX-512 CPUs two groups at once,
// a 512-bit vector for each group's sixteen rows, twelve columns a pass; one
// template over the element type lays out and runs the groups of both.
// A product's tail (a bias per row, GELU, a residual) runs over each pass's
// columns after the last slice of the depth, while they are in the cache (in
// the 512-bit pass on its registers, before it stores them).
// The weights stay where they are (in the file's mapping); a group's buffer
// is a few hundred kilobytes at most per thread. The kernel functions are
// compiled for AVX2 and run only where the CPU has it; the Q8_0 column pass
// is compiled also for the two VNNI forms, which sum a block's byte products
// in one instruction where AVX2 takes three (about 15 % more products a
// second on a Zen 5 core), and the op carries the pass table it runs.
#include "lane_product.h"

#include "custom_op.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <immintrin.h>

namespace vx::tensor {
namespace {

constexpr int64_t kQ8Values = 32;    // values of a Q8_0 block
constexpr size_t kQ8Bytes = 34;      // an F16 scale, then 32 int8 values
constexpr int64_t kQ8Rows = 8;       // rows of a Q8_0 group: the vector lanes
constexpr int kQ8Columns = 5;        // activation columns per pass (the sums fill the registers)
constexpr size_t kQ8GroupBlock = 72;  // floats per block of a laid-out group: eight vectors, eight scales

// A Q8_0 column pass: y[c * y_step + i] = row i of a laid-out group · column c
// of x, for the pass's columns and the first `rows` rows (see lane_q8_columns.inc).
using Q8Pass = void (*)(const float* group, int64_t blocks, const uint8_t* x, size_t x_step, float* y,
                        size_t y_step, int64_t rows);

constexpr int64_t kBfRows = 16;      // rows of a BF16 or F32 group: two vectors
constexpr int64_t kBfDepth = 1024;   // values of every row per laid-out slice (64 KiB)

// A 64-byte aligned buffer of this thread for one laid-out group.
float* group_buffer(size_t floats) { return thread_buffer<struct LaidOutGroup>(floats, 64); }

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                            __builtin_cpu_supports("f16c");
    return has;
}

// A product's tail as its kernel runs it: the bias and the residual's
// columns (a column every add_step bytes) from the node's first row and column.
struct Tail {
    const float* bias = nullptr;
    bool gelu = false;
    const char* add = nullptr;
    size_t add_step = 0;
    bool any() const { return bias || gelu || add; }
    const float* add_column(int64_t c) const { return reinterpret_cast<const float*>(add + c * add_step); }
    void run(float* y, size_t y_step, int64_t columns, int64_t rows, int64_t r0, int64_t c0) const;
};

// The F32 column pass on 512-bit vectors over two laid-out groups at once
// (rows 0-15 at group, rows 16-31 at group + depth · 16): y[c * y_step + i]
// += row i · column c of x for C columns, one vector holding sixteen rows,
// so a pass of twelve columns loads two weight vectors for 24 multiply-adds
// (the AVX2 pass: two for six). Rows at or past `rows` are neither read nor
// written.
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma,f16c")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12's AVX-512 header, on purpose

// The tail on sixteen sums of rows r.. of column c before they are stored.
__attribute__((always_inline)) inline __m512 tail16(const Tail& t, __m512 v, __mmask16 lanes, int64_t r, int64_t c) {
    if (t.bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(lanes, t.bias + r));
    if (t.gelu) v = gelu16(v);
    if (t.add) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(lanes, t.add_column(c) + r));
    return v;
}

// With a tail (the last slice of the depth), rows from r0 and columns from c0
// of the node: the tail runs on the sums before they are stored.
template <int C>
void wide_columns(const float* group, int64_t depth, const float* x, size_t x_step, float* y, size_t y_step,
                  int64_t rows, bool first, const Tail* tail, int64_t r0, int64_t c0) {
    auto lanes = [](int64_t n) { return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1); };
    const __mmask16 lo_lanes = lanes(rows), hi_lanes = lanes(rows - 16);
    const float* high = group + depth * 16;
    __m512 lo[C], hi[C];
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
        lo[c] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(lo_lanes, y + c * y_step);
        hi[c] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(hi_lanes, y + c * y_step + 16);
    }
    for (int64_t k = 0; k < depth; ++k) {
        const __m512 w0 = _mm512_load_ps(group + k * 16), w1 = _mm512_load_ps(high + k * 16);
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
            const __m512 v = _mm512_set1_ps(x[c * x_step + k]);
            lo[c] = _mm512_fmadd_ps(w0, v, lo[c]);
            hi[c] = _mm512_fmadd_ps(w1, v, hi[c]);
        }
    }
    if (tail)
        for (int c = 0; c < C; ++c) {
            lo[c] = tail16(*tail, lo[c], lo_lanes, r0, c0 + c);
            hi[c] = tail16(*tail, hi[c], hi_lanes, r0 + 16, c0 + c);
        }
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
        _mm512_mask_storeu_ps(y + c * y_step, lo_lanes, lo[c]);
        _mm512_mask_storeu_ps(y + c * y_step + 16, hi_lanes, hi[c]);
    }
}
#pragma GCC diagnostic pop
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

// An 8×8 transpose of 32-bit words: lane i of out[j] = word j of r[i].
__attribute__((always_inline)) inline void transpose8(const __m256i r[8], __m256i out[8]) {
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int j = 0; j < 4; ++j) {
        out[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
        out[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
    }
}

// The lanes below `rows` (all eight, or fewer in a row group's last part).
__attribute__((always_inline)) inline __m256i row_mask(int64_t rows) {
    const int32_t n = rows < 0 ? 0 : rows > 8 ? 8 : int32_t(rows);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Stores `rows` lanes of v; the others' memory is not touched.
void store_rows(float* y, __m256 v, int64_t rows) {
    if (rows >= 8) return _mm256_storeu_ps(y, v);
    _mm256_maskstore_ps(y, row_mask(rows), v);
}

// Loads `rows` lanes from y, zeros in the others (whose memory is not read).
__m256 load_rows(const float* y, int64_t rows) {
    if (rows >= 8) return _mm256_loadu_ps(y);
    return _mm256_maskload_ps(y, row_mask(rows));
}

// Over `columns` stored columns of `rows` rows at y (a column every y_step
// values), the group's first row r0 and the pass's first column c0: the
// bias added to each row, then GELU, then the residual's value added.
void Tail::run(float* y, size_t y_step, int64_t columns, int64_t rows, int64_t r0, int64_t c0) const {
    if (!any()) return;
    for (int64_t c = 0; c < columns; ++c) {
        float* col = y + c * y_step;
        const float* res = add ? add_column(c0 + c) + r0 : nullptr;
        for (int64_t i = 0; i < rows; i += 8) {
            __m256 v = load_rows(col + i, rows - i);
            if (bias) v = _mm256_add_ps(v, load_rows(bias + r0 + i, rows - i));
            if (gelu) v = gelu8(v);
            if (res) v = _mm256_add_ps(v, load_rows(res + i, rows - i));
            store_rows(col + i, v, rows - i);
        }
    }
}

// --- Q8_0 ---------------------------------------------------------------------

// Lays out rows row[r] (block b at row[r] + b * step[r]) of `blocks` blocks.
void q8_lay_out(const uint8_t* const row[kQ8Rows], const size_t step[kQ8Rows], int64_t blocks, float* group) {
    for (int64_t b = 0; b < blocks; ++b) {
        __m256i r[kQ8Rows], out[kQ8Rows];
        uint16_t d[kQ8Rows];
        for (int i = 0; i < kQ8Rows; ++i) {
            const uint8_t* block = row[i] + b * step[i];
            std::memcpy(&d[i], block, 2);
            r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
        }
        transpose8(r, out);
        auto* dst = reinterpret_cast<__m256i*>(group + b * kQ8GroupBlock);
        for (int j = 0; j < 8; ++j) _mm256_store_si256(dst + j, out[j]);
        _mm256_store_ps(group + b * kQ8GroupBlock + 64,
                        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d))));
    }
}

namespace avx2 {
#define VX_Q8_DOT(acc, a, s) _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(a, s), ones))
#include "lane_q8_columns.inc"
#undef VX_Q8_DOT
}  // namespace avx2

// The rows [r0, r0 + 8) of a (fewer at the end) times every column of x,
// with the column passes of `passes`.
void q8_group(const ggml_tensor* a, const ggml_tensor* x, ggml_tensor* dst, int64_t r0, float* group,
              const Q8Pass* passes, const Tail& tail) {
    static const uint8_t zero_block[kQ8Bytes] = {};
    const int64_t M = a->ne[1], N = x->ne[1], blocks = a->ne[0] / kQ8Values;
    const int64_t rows = M - r0 < kQ8Rows ? M - r0 : kQ8Rows;
    const uint8_t* row[kQ8Rows];
    size_t step[kQ8Rows];
    for (int64_t i = 0; i < kQ8Rows; ++i) {
        const bool real = i < rows;
        row[i] = real ? static_cast<const uint8_t*>(a->data) + (r0 + i) * a->nb[1] : zero_block;
        step[i] = real ? kQ8Bytes : 0;
    }
    q8_lay_out(row, step, blocks, group);
    const auto* xd = static_cast<const uint8_t*>(x->data);
    auto* yd = static_cast<float*>(dst->data) + r0;
    const size_t x_step = x->nb[1], y_step = dst->nb[1] / sizeof(float);
    auto run = [&](int64_t c, int columns) {
        passes[columns](group, blocks, xd + c * x_step, x_step, yd + c * y_step, y_step, rows);
        tail.run(yd + c * y_step, y_step, columns, rows, r0, c);
    };
    int64_t c = 0;
    for (; c + kQ8Columns <= N; c += kQ8Columns) run(c, kQ8Columns);
    if (c < N) run(c, int(N - c));
}

// --- BF16 and F32 -------------------------------------------------------------

// Eight values of a row from p on, as F32 bits.
__attribute__((always_inline)) inline __m256i row_values(const uint16_t* p) {
    // BF16 is the upper half of an F32
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16);
}
__attribute__((always_inline)) inline __m256i row_values(const float* p) {
    return _mm256_castps_si256(_mm256_loadu_ps(p));
}

// Lays out values [k0, k0 + depth) of rows row[r] (value k at row[r] + k *
// step[r]) as F32: group[k * 16 + r] = row r's value k0 + k. depth is a
// multiple of 8.
template <class T>
void lay_out(const T* const row[kBfRows], const size_t step[kBfRows], int64_t k0, int64_t depth, float* group) {
    for (int64_t k = 0; k < depth; k += 8) {
        for (int h = 0; h < 2; ++h) {
            __m256i r[8], out[8];
            for (int i = 0; i < 8; ++i) r[i] = row_values(row[8 * h + i] + (k0 + k) * step[8 * h + i]);
            transpose8(r, out);
            for (int j = 0; j < 8; ++j)
                _mm256_store_si256(reinterpret_cast<__m256i*>(group + (k + j) * kBfRows + 8 * h), out[j]);
        }
    }
}

// y[c * y_step + i] += row i of the slice · column c of x over the slice, for
// C columns of x (a row every x_step values, at the slice's start) and the
// first `rows` rows; the sums start at zero for the first slice. BF16
// columns are widened two values at a time.
template <int C>
void columns(const float* group, int64_t depth, const uint16_t* x, size_t x_step, float* y, size_t y_step,
             int64_t rows, bool first) {
    const __m256i high = _mm256_set1_epi32(int32_t(0xffff0000u));
    __m256 lo[C], hi[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        lo[c] = first ? _mm256_setzero_ps() : load_rows(y + c * y_step, rows);
        hi[c] = first ? _mm256_setzero_ps() : load_rows(y + c * y_step + 8, rows - 8);
    }
    for (int64_t k = 0; k < depth; k += 2) {
        const float* w = group + k * kBfRows;
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            // values k and k + 1 in every lane; each is the upper half of an F32
            int32_t pair;
            std::memcpy(&pair, x + c * x_step + k, 4);
            const __m256i p = _mm256_set1_epi32(pair);
            const __m256 v0 = _mm256_castsi256_ps(_mm256_slli_epi32(p, 16));
            const __m256 v1 = _mm256_castsi256_ps(_mm256_and_si256(p, high));
            lo[c] = _mm256_fmadd_ps(_mm256_load_ps(w), v0, lo[c]);
            hi[c] = _mm256_fmadd_ps(_mm256_load_ps(w + 8), v0, hi[c]);
            lo[c] = _mm256_fmadd_ps(_mm256_load_ps(w + 16), v1, lo[c]);
            hi[c] = _mm256_fmadd_ps(_mm256_load_ps(w + 24), v1, hi[c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        store_rows(y + c * y_step, lo[c], rows);
        store_rows(y + c * y_step + 8, hi[c], rows - 8);
    }
}
template <int C>
void columns(const float* group, int64_t depth, const float* x, size_t x_step, float* y, size_t y_step,
             int64_t rows, bool first) {
    __m256 lo[C], hi[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        lo[c] = first ? _mm256_setzero_ps() : load_rows(y + c * y_step, rows);
        hi[c] = first ? _mm256_setzero_ps() : load_rows(y + c * y_step + 8, rows - 8);
    }
    for (int64_t k = 0; k < depth; ++k) {
        const __m256 w0 = _mm256_load_ps(group + k * kBfRows), w1 = _mm256_load_ps(group + k * kBfRows + 8);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const __m256 v = _mm256_broadcast_ss(x + c * x_step + k);
            lo[c] = _mm256_fmadd_ps(w0, v, lo[c]);
            hi[c] = _mm256_fmadd_ps(w1, v, hi[c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        store_rows(y + c * y_step, lo[c], rows);
        store_rows(y + c * y_step + 8, hi[c], rows - 8);
    }
}

// Activation columns per pass: BF16 sums spill past four; F32 takes six
// (twelve sums, two rows' vectors and a value); the 512-bit pass twelve
// (24 sums of its 32 registers), twice the multiply-adds per weight vector
// read, where six left it waiting on the group's reads from the cache.
template <class T>
constexpr int kColumns = std::is_same_v<T, float> ? 6 : 4;
constexpr int kWideColumns = 12;

// Rows of a group: sixteen, or two groups' 32 in the 512-bit pass.
template <bool Wide>
constexpr int64_t kGroupRows = Wide ? 2 * kBfRows : kBfRows;

// The rows [r0, r0 + 16) of a (32 for the 512-bit pass; fewer at the end)
// times every column of x, a slice of the depth at a time; T is the element
// type of a and x (BF16 as uint16_t, or float), Wide the 512-bit column pass
// (F32 only), whose two groups are laid out one after the other.
template <class T, bool Wide = false>
void row_group(const ggml_tensor* a, const ggml_tensor* x, ggml_tensor* dst, int64_t r0, float* group,
               const Tail& tail) {
    static const T zero_row[8] = {};
    constexpr int64_t R = kGroupRows<Wide>;
    const int64_t K = a->ne[0], M = a->ne[1], N = x->ne[1];
    const int64_t rows = M - r0 < R ? M - r0 : R;
    const T* row[R];
    size_t step[R];
    for (int64_t i = 0; i < R; ++i) {
        const bool real = i < rows;
        row[i] = real ? reinterpret_cast<const T*>(static_cast<const uint8_t*>(a->data) + (r0 + i) * a->nb[1])
                      : zero_row;
        step[i] = real ? 1 : 0;
    }
    const auto* xd = static_cast<const T*>(x->data);
    auto* yd = static_cast<float*>(dst->data) + r0;
    const size_t x_step = x->nb[1] / sizeof(T), y_step = dst->nb[1] / sizeof(float);
    for (int64_t k0 = 0; k0 < K; k0 += kBfDepth) {
        const int64_t depth = K - k0 < kBfDepth ? K - k0 : kBfDepth;
        lay_out(row, step, k0, depth, group);
        if constexpr (Wide) lay_out(row + kBfRows, step + kBfRows, k0, depth, group + depth * kBfRows);
        auto run = [&]<int C>(int64_t c) {
            const bool last = k0 + depth == K;
            if constexpr (Wide) {
                wide_columns<C>(group, depth, xd + c * x_step + k0, x_step, yd + c * y_step, y_step, rows, k0 == 0,
                                last && tail.any() ? &tail : nullptr, r0, c);
            } else {
                columns<C>(group, depth, xd + c * x_step + k0, x_step, yd + c * y_step, y_step, rows, k0 == 0);
                if (last) tail.run(yd + c * y_step, y_step, C, rows, r0, c);
            }
        };
        constexpr int P = Wide ? kWideColumns : kColumns<T>;
        int64_t c = 0;
        for (; c + P <= N; c += P) run.template operator()<P>(c);
        // the last columns, fewer than a pass's, in one pass of their count
        [&]<int... L>(std::integer_sequence<int, L...>) {
            ((N - c == L + 1 ? run.template operator()<L + 1>(c) : void()), ...);
        }(std::make_integer_sequence<int, P - 1>{});
    }
}

#pragma GCC pop_options

// The same pass where one instruction sums the byte products into the lanes:
// AVX-VNNI (VEX), and AVX512-VNNI on 256-bit vectors for CPUs without it.
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avxvnni")
namespace avx_vnni {
#define VX_Q8_DOT(acc, a, s) _mm256_dpbusd_avx_epi32(acc, a, s)
#include "lane_q8_columns.inc"
#undef VX_Q8_DOT
}  // namespace avx_vnni
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512vnni,avx512vl")
namespace avx512_vnni {
#define VX_Q8_DOT(acc, a, s) _mm256_dpbusd_epi32(acc, a, s)
#include "lane_q8_columns.inc"
#undef VX_Q8_DOT
}  // namespace avx512_vnni
#pragma GCC pop_options

// The Q8_0 passes of each instruction set in the order of LaneQ8Set.
constexpr const Q8Pass* kQ8Sets[] = {avx2::kQ8Passes, avx_vnni::kQ8Passes, avx512_vnni::kQ8Passes};

// The parameter slot of a tail's flags.
constexpr size_t kTailSlot = Claims::kFreeSlot;
constexpr int32_t kTailBias = 1, kTailGelu = 2, kTailAdd = 4;
static_assert((kTailSlot + 1) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS);

// The custom op: src[0] the weights, src[1] the activations as ggml has
// turned them into what its product would use (src[2], if there, the tensor
// the op writes into; src[3] the tail's bias and src[4] its residual, where it
// has them).
void compute(ggml_tensor* dst, int, int nth, void* passes) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int32_t flags = dst->op_params[kTailSlot];
    const Tail tail{flags & kTailBias ? static_cast<const float*>(dst->src[3]->data) : nullptr,
                    (flags & kTailGelu) != 0, flags & kTailAdd ? static_cast<const char*>(dst->src[4]->data) : nullptr,
                    flags & kTailAdd ? dst->src[4]->nb[1] : 0};
    const bool q8 = a->type == GGML_TYPE_Q8_0;
    const bool wide = a->type == GGML_TYPE_F32 && *static_cast<const LaneF32Set*>(passes) == LaneF32Set::avx512;
    const int64_t rows = q8 ? kQ8Rows : wide ? kGroupRows<true> : kBfRows;
    float* group = group_buffer(q8 ? size_t(a->ne[0] / kQ8Values) * kQ8GroupBlock : size_t(kBfDepth * rows));
    const int64_t groups = (a->ne[1] + rows - 1) / rows;
    Claims claims(dst);
    for (int64_t g; (g = claims.next(groups)) >= 0;) {
        if (q8)
            q8_group(a, x, dst, g * rows, group, static_cast<const Q8Pass*>(passes), tail);
        else if (wide)
            row_group<float, true>(a, x, dst, g * rows, group, tail);
        else if (a->type == GGML_TYPE_F32)
            row_group<float>(a, x, dst, g * rows, group, tail);
        else
            row_group<uint16_t>(a, x, dst, g * rows, group, tail);
    }
    claims.finish(nth);
}

}  // namespace

bool lane_product_fits(const ggml_tensor* a, const ggml_tensor* b) {
    const bool q8 = a->type == GGML_TYPE_Q8_0 && a->ne[0] % kQ8Values == 0 && a->nb[0] == kQ8Bytes;
    const bool bf16 = a->type == GGML_TYPE_BF16 && a->ne[0] % 8 == 0 && a->nb[0] == sizeof(uint16_t);
    const bool f32 = a->type == GGML_TYPE_F32 && a->ne[0] % 8 == 0 && a->nb[0] == sizeof(float) &&
                     a->nb[1] % sizeof(float) == 0 && b->nb[1] % sizeof(float) == 0;
    return (q8 || bf16 || f32) && b->type == GGML_TYPE_F32 && a->ne[0] == b->ne[0] && a->ne[2] == 1 &&
           a->ne[3] == 1 && b->ne[2] == 1 && b->ne[3] == 1 && b->nb[0] == sizeof(float) &&
           b->ne[1] >= kLaneMinColumns && a->ne[1] > 0 && a->ne[1] <= int64_t(UINT32_MAX / 2) && cpu_has_avx2();
}

bool lane_tail_add_fits(const ggml_tensor* a, const ggml_tensor* b, const ggml_tensor* add) {
    return !add || (add->type == GGML_TYPE_F32 && add->ne[0] == a->ne[1] && add->ne[1] == b->ne[1] && add->ne[2] == 1 &&
                    add->ne[3] == 1 && add->nb[0] == sizeof(float) && add->nb[1] % sizeof(float) == 0);
}

bool lane_tail_bias_fits(const ggml_tensor* a, const ggml_tensor* bias) {
    return !bias || (bias->type == GGML_TYPE_F32 && bias->ne[0] == a->ne[1] && ggml_nelements(bias) == a->ne[1] &&
                     ggml_is_contiguous(bias));
}

bool lane_product_chosen(const ggml_tensor* a, const ggml_tensor* b) {
    static const bool native_bf16 = __builtin_cpu_supports("avx512bf16");
    return lane_product_fits(a, b) && !(a->type == GGML_TYPE_BF16 && native_bf16);
}

bool lane_f32_set_runs(LaneF32Set set) {
    return cpu_has_avx2() && (set == LaneF32Set::avx2 || __builtin_cpu_supports("avx512f"));
}

LaneF32Set lane_f32_best_set() {
    static const LaneF32Set best = lane_f32_set_runs(LaneF32Set::avx512) ? LaneF32Set::avx512 : LaneF32Set::avx2;
    return best;
}

bool lane_q8_set_runs(LaneQ8Set set) {
    switch (set) {
    case LaneQ8Set::avx2: return cpu_has_avx2();
    case LaneQ8Set::avx_vnni: return cpu_has_avx2() && __builtin_cpu_supports("avxvnni");
    case LaneQ8Set::avx512_vnni:
        return cpu_has_avx2() && __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl");
    }
    return false;
}

LaneQ8Set lane_q8_best_set() {
    static const LaneQ8Set best = lane_q8_set_runs(LaneQ8Set::avx_vnni)      ? LaneQ8Set::avx_vnni
                                  : lane_q8_set_runs(LaneQ8Set::avx512_vnni) ? LaneQ8Set::avx512_vnni
                                                                             : LaneQ8Set::avx2;
    return best;
}

ggml_tensor* lane_product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* into, LaneQ8Set set,
                          LaneF32Set f32, const LaneTail& tail) {
    // Q8_0 blocks or BF16 values, as ggml's product makes them; F32 as it is
    ggml_tensor* x = a->type == GGML_TYPE_F32 ? b : ggml_cast(ctx, b, a->type);
    ggml_tensor* args[] = {a, x};
    // the op's user data: the Q8_0 passes of the set, or the F32 form (the
    // BF16 kernel has one form)
    static constexpr LaneF32Set kF32Sets[] = {LaneF32Set::avx2, LaneF32Set::avx512};
    void* passes = a->type == GGML_TYPE_F32 ? const_cast<LaneF32Set*>(&kF32Sets[static_cast<size_t>(f32)])
                                            : static_cast<void*>(const_cast<Q8Pass*>(kQ8Sets[static_cast<size_t>(set)]));
    ggml_tensor* y;
    if (into) {
        y = ggml_custom_inplace(ctx, into, args, 2, compute, GGML_N_TASKS_MAX, passes);
        // ggml puts the destination first; in this order the activations'
        // cast comes before it in the graph, and the allocator's buffer came
        // out smaller (about as small as with ggml's product and its copy)
        y->src[0] = a, y->src[1] = x, y->src[2] = into;
    } else {
        y = ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], 1, 1, args, 2, compute, GGML_N_TASKS_MAX,
                           passes);
    }
    y->op_params[kTailSlot] = (tail.bias ? kTailBias : 0) | (tail.gelu ? kTailGelu : 0) | (tail.add ? kTailAdd : 0);
    y->src[3] = tail.bias;
    y->src[4] = tail.add;
    return y;
}

}  // namespace vx::tensor
