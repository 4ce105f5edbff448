// The Q8_0 product of q8_product.h. Each thread claims groups of eight weight
// rows, lays a group out once in a buffer of its own (for every block of 32
// values, vector j holds values 4j..4j+3 of the eight rows, so the lanes are
// the rows), then runs every activation column over it: integer sums within
// a block, one convert and one fused multiply-add per block for all eight
// rows. The weights stay where they are (in the file's mapping); the buffer
// is one row group, a few hundred kilobytes at most per thread. The kernel
// functions are compiled for AVX2 alone and run only where the CPU has it.
#include "q8_product.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include <immintrin.h>

namespace vx::tensor {
namespace {

constexpr int64_t kBlockValues = 32;
constexpr size_t kBlockBytes = 34;    // an F16 scale, then 32 int8 values
constexpr int64_t kRows = 8;          // rows of a group: the vector lanes
constexpr int kColumns = 4;           // activation columns per pass over a group
constexpr size_t kGroupBlock = 9 * 8;  // floats per block of a laid-out group: eight vectors, eight scales

// Groups handed out one at a time from a counter in the node's spare
// parameter bytes (ggml keeps its custom-op record in the first ones): the
// thread that finishes last sets it back for the node's next compute, which
// cannot start before this one has ended.
class Claims {
public:
    explicit Claims(ggml_tensor* node)
        : next_(reinterpret_cast<uint32_t*>(node->op_params)[kSlot]),
          done_(reinterpret_cast<uint32_t*>(node->op_params)[kSlot + 1]) {}
    int64_t next(int64_t count) {
        const uint32_t n = next_.fetch_add(1);
        return n < count ? int64_t(n) : -1;
    }
    void finish(int threads) {
        if (done_.fetch_add(1) + 1 != uint32_t(threads)) return;
        next_.store(0);
        done_.store(0);
    }

private:
    // past ggml's record: the function, the task count and the user pointer
    static constexpr size_t kSlot = 8;
    static_assert(sizeof(ggml_custom_op_t) + 2 * sizeof(void*) <= kSlot * sizeof(int32_t));
    static_assert((kSlot + 2) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS);
    std::atomic_ref<uint32_t> next_, done_;
};

// A 32-byte aligned buffer of this thread for one laid-out group.
float* group_buffer(size_t floats) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < floats + 8) buffer.resize(floats + 8);
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buffer.data()) + 31) & ~uintptr_t(31));
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                            __builtin_cpu_supports("f16c");
    return has;
}

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

// Lays out rows row[r] (block b at row[r] + b * step[r]) of `blocks` blocks.
void lay_out(const uint8_t* const row[kRows], const size_t step[kRows], int64_t blocks, float* group) {
    for (int64_t b = 0; b < blocks; ++b) {
        __m256i r[kRows];
        uint16_t d[kRows];
        for (int i = 0; i < kRows; ++i) {
            const uint8_t* block = row[i] + b * step[i];
            std::memcpy(&d[i], block, 2);
            r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
        }
        // An 8×8 transpose of 32-bit words: out[j] lane i = word j of row i.
        __m256i t[kRows], u[kRows];
        for (int i = 0; i < kRows; i += 2) {
            t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
            t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
        }
        for (int i = 0; i < kRows; i += 4) {
            u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
            u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
            u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
            u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
        }
        auto* out = reinterpret_cast<__m256i*>(group + b * kGroupBlock);
        for (int j = 0; j < 4; ++j) {
            _mm256_store_si256(out + j, _mm256_permute2x128_si256(u[j], u[j + 4], 0x20));
            _mm256_store_si256(out + j + 4, _mm256_permute2x128_si256(u[j], u[j + 4], 0x31));
        }
        _mm256_store_ps(group + b * kGroupBlock + 64,
                        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d))));
    }
}

// y[c * y_step + i] = row i of the group · column c of x, for C columns of
// x (quantized, a row every x_step bytes) and the first `rows` rows.
template <int C>
void columns(const float* group, int64_t blocks, const uint8_t* x, size_t x_step, float* y, size_t y_step,
             int64_t rows) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 sum[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) sum[c] = _mm256_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
        const auto* w = reinterpret_cast<const __m256i*>(group + b * kGroupBlock);
        const uint8_t* xb = x + b * kBlockBytes;
        __m256i acc[C];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[c] = _mm256_setzero_si256();
#pragma GCC unroll 1
        for (int j = 0; j < 8; ++j) {
            const __m256i wj = _mm256_load_si256(w + j);
            const __m256i aj = _mm256_abs_epi8(wj);  // -128 becomes 128, right as unsigned
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                int32_t v;
                std::memcpy(&v, xb + c * x_step + 2 + 4 * j, 4);
                // |w| · (x with w's sign): byte pairs sum to at most 2·128·127, no saturation
                const __m256i s = _mm256_sign_epi8(_mm256_set1_epi32(v), wj);
                acc[c] = _mm256_add_epi32(acc[c], _mm256_madd_epi16(_mm256_maddubs_epi16(aj, s), ones));
            }
        }
        const __m256 dw = _mm256_load_ps(group + b * kGroupBlock + 64);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            uint16_t h;
            std::memcpy(&h, xb + c * x_step, 2);
            const __m256 d = _mm256_mul_ps(dw, _mm256_set1_ps(_cvtsh_ss(h)));
            sum[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[c]), d, sum[c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        if (rows == kRows) {
            _mm256_storeu_ps(y + c * y_step, sum[c]);
        } else {
            alignas(32) float part[kRows];
            _mm256_store_ps(part, sum[c]);
            std::memcpy(y + c * y_step, part, size_t(rows) * sizeof(float));
        }
    }
}

// The rows [r0, r0 + 8) of a (fewer at the end) times every column of x.
void group_product(const ggml_tensor* a, const ggml_tensor* x, ggml_tensor* dst, int64_t r0, float* group) {
    static const uint8_t zero_block[kBlockBytes] = {};
    const int64_t M = a->ne[1], N = x->ne[1], blocks = a->ne[0] / kBlockValues;
    const int64_t rows = M - r0 < kRows ? M - r0 : kRows;
    const uint8_t* row[kRows];
    size_t step[kRows];
    for (int64_t i = 0; i < kRows; ++i) {
        const bool real = i < rows;
        row[i] = real ? static_cast<const uint8_t*>(a->data) + (r0 + i) * a->nb[1] : zero_block;
        step[i] = real ? kBlockBytes : 0;
    }
    lay_out(row, step, blocks, group);
    const auto* xd = static_cast<const uint8_t*>(x->data);
    auto* yd = static_cast<float*>(dst->data) + r0;
    const size_t x_step = x->nb[1], y_step = dst->nb[1] / sizeof(float);
    int64_t c = 0;
    for (; c + kColumns <= N; c += kColumns)
        columns<kColumns>(group, blocks, xd + c * x_step, x_step, yd + c * y_step, y_step, rows);
    switch (N - c) {
    case 3: columns<3>(group, blocks, xd + c * x_step, x_step, yd + c * y_step, y_step, rows); break;
    case 2: columns<2>(group, blocks, xd + c * x_step, x_step, yd + c * y_step, y_step, rows); break;
    case 1: columns<1>(group, blocks, xd + c * x_step, x_step, yd + c * y_step, y_step, rows); break;
    default: break;
    }
}

#pragma GCC pop_options

// The custom op: src[0] the Q8_0 weights, src[1] the activations ggml has
// quantized to Q8_0.
void compute(ggml_tensor* dst, int ith, int nth, void*) {
    (void)ith;
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    float* group = group_buffer(size_t(a->ne[0] / kBlockValues) * kGroupBlock);
    const int64_t groups = (a->ne[1] + kRows - 1) / kRows;
    Claims claims(dst);
    for (int64_t g; (g = claims.next(groups)) >= 0;) group_product(a, x, dst, g * kRows, group);
    claims.finish(nth);
}

}  // namespace

bool q8_product_fits(const ggml_tensor* a, const ggml_tensor* b) {
    return a->type == GGML_TYPE_Q8_0 && b->type == GGML_TYPE_F32 && a->ne[0] == b->ne[0] &&
           a->ne[0] % kBlockValues == 0 && a->ne[2] == 1 && a->ne[3] == 1 && b->ne[2] == 1 && b->ne[3] == 1 &&
           a->nb[0] == kBlockBytes && b->nb[0] == sizeof(float) && b->ne[1] >= kQ8MinColumns && a->ne[1] > 0 &&
           a->ne[1] <= int64_t(UINT32_MAX / 2) && cpu_has_avx2();
}

ggml_tensor* q8_product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    ggml_tensor* args[] = {a, ggml_cast(ctx, b, GGML_TYPE_Q8_0)};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], 1, 1, args, 2, compute, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace vx::tensor
