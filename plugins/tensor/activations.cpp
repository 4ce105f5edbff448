// The activations of activations.h: each thread takes its share of the values
// in whole vectors, the last few through a padded vector of the same code.
#include "activations.h"

#include "custom_op.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

namespace vx::tensor {
namespace {

#pragma GCC push_options
#pragma GCC target("avx2,fma")

// x · tanh(softplus(x)) = x · n / (n + 2), n = e^x (e^x + 2); past x = 20
// the ratio is 1 in float, as tanh is for ggml's softplus there (x itself).
__attribute__((always_inline)) inline __m256 mish8(__m256 x) {
    // At x = 1, e is 2.718 and n is 12.83, so the ratio is 12.83 / 14.83 = 0.865. The clamp at 20
    // also keeps n near 2.4e17, far from overflow, so the division never meets infinity over
    // infinity.
    const __m256 e = exp_clamped(x);
    const __m256 n = _mm256_mul_ps(e, _mm256_add_ps(e, _mm256_set1_ps(2.0f)));
    return _mm256_mul_ps(x, _mm256_div_ps(n, _mm256_add_ps(n, _mm256_set1_ps(2.0f))));
}

// F must treat its eight lanes independently, because the tail is computed beside padding. With n
// = 19 the loop does values 0 to 15 and the padded vector does the last three.
template <__m256 (*F)(__m256)>
void run(const float* x, float* y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, F(_mm256_loadu_ps(x + i)));
    if (i < n) {
        // The zeros give the unused lanes a defined input. Only n - i results are copied back, so
        // nothing past y + n is written.
        alignas(32) float part[8] = {};
        std::memcpy(part, x + i, size_t(n - i) * sizeof(float));
        _mm256_store_ps(part, F(_mm256_load_ps(part)));
        std::memcpy(y + i, part, size_t(n - i) * sizeof(float));
    }
}

// The row x of n values normalised, scaled by w and shifted by b into y.
void norm_row(const float* x, float* y, const float* w, const float* b, int64_t n, float eps) {
    // Three passes over the row: the mean, the variance about it, then the output. n must be above
    // zero, since both averages divide by it; norm_affine_fits checks that.
    __m256 acc = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(x + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    float sum = 0.0f;
    for (float v : lanes) sum += v;
    // i carries on from the vector loop: with n = 10 the lanes hold values 0 to 7 and this adds 8
    // and 9. The other two passes split the row the same way.
    for (; i < n; ++i) sum += x[i];
    const float mean = sum / float(n);
    const __m256 m = _mm256_set1_ps(mean);
    acc = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
        acc = _mm256_fmadd_ps(d, d, acc);
    }
    _mm256_store_ps(lanes, acc);
    float squares = 0.0f;
    for (float v : lanes) squares += v;
    for (; i < n; ++i) squares += (x[i] - mean) * (x[i] - mean);
    // The variance divides by n, not n - 1. In a constant row squares is about zero, and a
    // positive eps inside the root keeps the scale finite, so the output is close to b.
    const float scale = 1.0f / std::sqrt(squares / float(n) + eps);
    const __m256 s = _mm256_set1_ps(scale);
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), m), s);
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(d, _mm256_loadu_ps(w + i), _mm256_loadu_ps(b + i)));
    }
    for (; i < n; ++i) y[i] = (x[i] - mean) * scale * w[i] + b[i];
}

#pragma GCC pop_options

// The tensor is treated as one flat array whatever its shape, which is why activation_fits asks
// for contiguous data.
template <__m256 (*F)(__m256)>
void compute(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    const int64_t n = ggml_nelements(a);
    // n = 100 on 3 threads gives per = 40 and shares of 40, 40 and 20. Rounding n / nth down first
    // can leave more than per at the end: 17 values on 2 threads give per = 8, and the last thread
    // takes 9. Its end must therefore be n itself.
    const int64_t per = (n / nth + 7) / 8 * 8;  // whole vectors, the last thread the rest
    const int64_t from = std::min(n, per * ith), to = ith + 1 == nth ? n : std::min(n, per * (ith + 1));
    // With few values some threads have no share: 10 values on 4 threads are split 8 and 2, and
    // the other two start at n.
    if (from < to) run<F>(static_cast<const float*>(a->data) + from, static_cast<float*>(dst->data) + from, to - from);
}

// The norm's epsilon, in a parameter slot past ggml's custom-op record.
constexpr size_t kEpsSlot = 10;

// Threads divide whole rows, never the inside of one, as each row needs its own mean and variance.
// w and b are read from their start for every row.
void compute_norm(ggml_tensor* dst, const ggml_tensor* a, const ggml_tensor* w, const ggml_tensor* b, int ith,
                  int nth, void*) {
    // norm_affine stored the float's bits in an integer slot, so they are copied out as bits, not
    // converted.
    float eps;
    std::memcpy(&eps, reinterpret_cast<const int32_t*>(dst->op_params) + kEpsSlot, sizeof eps);
    // per is rounded up: 10 rows on 4 threads make 3, 3, 3 and 1. A thread whose start lies past
    // the last row does nothing.
    const int64_t n = a->ne[0], rows = ggml_nrows(a), per = (rows + nth - 1) / nth;
    const auto* x = static_cast<const float*>(a->data);
    auto* y = static_cast<float*>(dst->data);
    for (int64_t r = per * ith; r < std::min(rows, per * (ith + 1)); ++r)
        norm_row(x + r * n, y + r * n, static_cast<const float*>(w->data), static_cast<const float*>(b->data), n, eps);
}

// The frame columns' sizes, in parameter slots past ggml's custom-op record.
constexpr size_t kColumnsSlot = 10;

// Output rows (frame t of row b) in equal shares; column t holds tap j of
// channel c at c * k + j: frame t + j - left of the input, zero outside it.
void compute_columns(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    // The two values frame_columns wrote. The right padding needs no slot, since it is already
    // counted in dst->ne[1].
    const int32_t* p = reinterpret_cast<const int32_t*>(dst->op_params) + kColumnsSlot;
    const int64_t k = p[0], left = p[1];
    const int64_t T = a->ne[0], C = a->ne[1], frames = dst->ne[1], rows = frames * dst->ne[2];
    const int64_t per = (rows + nth - 1) / nth;
    const auto* x = static_cast<const float*>(a->data);
    auto* y = static_cast<float*>(dst->data);
    for (int64_t r = per * ith; r < std::min(rows, per * (ith + 1)); ++r) {
        // r counts frames across all batches: with 5 frames each, r = 7 is frame 2 of batch 1.
        const int64_t b = r / frames, t = r % frames;
        const float* row = x + b * C * T;
        float* out = y + r * C * k;
        // With left = 1, frame 0 starts at input -1, so its tap 0 is a zero, and frame 1 starts at
        // input 0.
        const int64_t first = t - left;  // the input frame of tap 0
        // Most work can skip the bounds test: when the first and last taps are both inside the
        // input, all between them are too.
        if (first >= 0 && first + k <= T) {
            for (int64_t c = 0; c < C; ++c)
                for (int64_t j = 0; j < k; ++j) out[c * k + j] = row[c * T + first + j];
            continue;
        }
        for (int64_t c = 0; c < C; ++c)
            for (int64_t j = 0; j < k; ++j) {
                const int64_t s = first + j;
                out[c * k + j] = s >= 0 && s < T ? row[c * T + s] : 0.0f;
            }
    }
}

// Tiles of 32 × 32 values, in equal shares of the tiles of every matrix.
constexpr int64_t kTile = 32;

void compute_transpose(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    const int64_t cols = a->ne[0], rows = a->ne[1], mats = a->ne[2] * a->ne[3];  // dst [cols, rows]
    // Partial tiles at the edges count as tiles: 100 rows and 40 columns make tr = 4 and tc = 2, 8
    // tiles a matrix.
    const int64_t tr = (rows + kTile - 1) / kTile, tc = (cols + kTile - 1) / kTile, tiles = mats * tr * tc;
    const int64_t per = (tiles + nth - 1) / nth;
    const auto* x = static_cast<const char*>(a->data);
    auto* y = static_cast<float*>(dst->data);
    for (int64_t n = per * ith; n < std::min(tiles, per * (ith + 1)); ++n) {
        // Tile numbers run over columns, then rows, then matrices. In that 100 × 40 case tile 5
        // has r0 = 64 and c0 = 32, and covers rows 64 to 95 and columns 32 to 39.
        const int64_t m = n / (tr * tc), r0 = (n / tc) % tr * kTile, c0 = n % tc * kTile;
        // One stride reaches every matrix of both outer axes only because transpose_fits requires
        // nb[3] to be nb[2] * ne[2].
        const auto* src = reinterpret_cast<const float*>(x + m * a->nb[2]);  // value (c, r) at c * rows + r
        float* out = y + m * rows * cols;
        const int64_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
        // The source jumps by rows values as c advances, so a small tile lets nearby reads reuse
        // cache lines. Tiles do not overlap in dst, so threads need no locking.
        for (int64_t r = r0; r < r1; ++r)
            for (int64_t c = c0; c < c1; ++c) out[r * cols + c] = src[c * rows + r];
    }
}

}  // namespace

// Strides are in bytes. A contiguous [3, 5] tensor with its axes swapped has ne = [5, 3], nb[0] =
// 12 and nb[1] = 4, which passes. compute_transpose indexes by these sizes alone, so gaps or
// another axis order must be refused here.
bool transpose_fits(const ggml_tensor* a) {
    const size_t f = sizeof(float);
    return a->type == GGML_TYPE_F32 && a->ne[0] > 1 && a->ne[1] > 1 && a->nb[1] == f &&
           a->nb[0] == f * size_t(a->ne[1]) && a->nb[2] == a->nb[0] * size_t(a->ne[0]) &&
           a->nb[3] == a->nb[2] * size_t(a->ne[2]);
}

ggml_tensor* transposed_copy(ggml_context* ctx, ggml_tensor* a) {
    ggml_tensor* args[] = {a};
    // The result takes a's sizes as they are, because a is already the swapped view; only the
    // memory order changes. The lambda captures nothing, so it can serve as ggml's plain function
    // pointer.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3], args, 1,
                          [](ggml_tensor* dst, int ith, int nth, void* u) { compute_transpose(dst, dst->src[0], ith, nth, u); },
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* frame_columns(ggml_context* ctx, ggml_tensor* a, int k, int left, int right) {
    // One frame for each window position: 10 input frames with k = 3 and one of padding on each
    // side give 10, and without padding 8.
    const int64_t frames = a->ne[0] + left + right - k + 1;
    ggml_tensor* args[] = {a};
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1] * k, frames, a->ne[2], 1, args, 1,
                                      [](ggml_tensor* dst, int ith, int nth, void* u) {
                                          compute_columns(dst, dst->src[0], ith, nth, u);
                                      },
                                      GGML_N_TASKS_MAX, nullptr);
    static_assert((kColumnsSlot + 2) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS);
    // The slots are written after the node is made, since ggml fills the front of op_params when
    // it creates it.
    int32_t* p = reinterpret_cast<int32_t*>(out->op_params) + kColumnsSlot;
    p[0] = k, p[1] = left;
    return out;
}

bool norm_affine_fits(const ggml_tensor* a, const ggml_tensor* w, const ggml_tensor* b) {
    // The count alone would admit a [1, n] tensor; comparing ne[0] too makes sure the values run
    // along axis 0.
    auto vector_of = [&](const ggml_tensor* v) {
        return v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == a->ne[0] && v->ne[0] == a->ne[0];
    };
    return activation_fits(a) && a->ne[0] > 0 && vector_of(w) && vector_of(b);
}

ggml_tensor* norm_affine(ggml_context* ctx, ggml_tensor* a, ggml_tensor* w, ggml_tensor* b, float eps) {
    ggml_tensor* out = ggml_map_custom3(ctx, a, w, b, compute_norm, GGML_N_TASKS_MAX, nullptr);
    static_assert((kEpsSlot + 1) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS);
    // eps lives in the node, so it lasts as long as the node does and no user pointer has to be
    // kept alive.
    std::memcpy(reinterpret_cast<int32_t*>(out->op_params) + kEpsSlot, &eps, sizeof eps);
    return out;
}

bool activation_fits(const ggml_tensor* a) {
    // Both features are needed, as the kernels are compiled for AVX2 and FMA and would stop on an
    // illegal instruction elsewhere. The CPU is asked once and the answer kept.
    static const bool cpu = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return cpu && a->type == GGML_TYPE_F32 && ggml_is_contiguous(a);
}

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* a) {
    return ggml_map_custom1(ctx, a, compute<gelu8>, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* mish(ggml_context* ctx, ggml_tensor* a) {
    return ggml_map_custom1(ctx, a, compute<mish8>, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace vx::tensor
