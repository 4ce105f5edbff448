// Pieces the tensor layer's own CPU ops share: work handed out from a counter
// kept in the node itself, a thread's aligned scratch memory, and e^x and
// GELU eight values at a time on AVX2 and sixteen on AVX-512. Internal to
// vx_tensor.
#pragma once

#include <ggml.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include <immintrin.h>

namespace vx::tensor {

// Work items handed out one at a time from a counter in the node's spare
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
    // The first parameter slot after the counter's, free for an op's own values.
    static constexpr size_t kFreeSlot = 10;

private:
    // past ggml's record: the function, the task count and the user pointer
    static constexpr size_t kSlot = 8;
    static_assert(sizeof(ggml_custom_op_t) + 2 * sizeof(void*) <= kSlot * sizeof(int32_t));
    static_assert((kSlot + 2) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS);
    std::atomic_ref<uint32_t> next_, done_;
};

// A buffer of this thread of at least `floats` values aligned to `align`
// bytes (a power of two, 64 at most), one per use (a different `Use` type
// is a different buffer).
template <class Use>
float* thread_buffer(size_t floats, size_t align = 32) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < floats + 16) buffer.resize(floats + 16);
    const uintptr_t mask = uintptr_t(align) - 1;
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buffer.data()) + mask) & ~mask);
}

#pragma GCC push_options
#pragma GCC target("avx2,fma")

// e^x for x in [-87, 20], clamped there (Cephes' expf: x = n ln 2 + r, a
// degree-5 polynomial in r).
__attribute__((always_inline)) inline __m256 exp_clamped(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(20.0f));
    const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// GELU in its exact form, x/2 · (1 + erf(x/√2)), erf as activations.h
// describes it; for x < 0, 1 + erf is the polynomial term itself (no cancellation).
__attribute__((always_inline)) inline __m256 gelu8(__m256 x) {
    const __m256 v = _mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752f));
    const __m256 z = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(z, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 tail = _mm256_mul_ps(p, exp_clamped(_mm256_mul_ps(_mm256_sub_ps(_mm256_setzero_ps(), z), z)));  // 1 - erf(|v|)
    const __m256 positive = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ);
    const __m256 one_plus = _mm256_blendv_ps(tail, _mm256_sub_ps(_mm256_set1_ps(2.0f), tail), positive);
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), one_plus);
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12's AVX-512 header, on purpose

// exp_clamped and gelu8 above on sixteen values: the same operations in the
// same order, so the same values in every lane.
__attribute__((always_inline)) inline __m512 exp_clamped16(__m512 x) {
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(20.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), _mm512_set1_ps(0.5f)),
                                          _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 y = _mm512_set1_ps(1.9875691500e-4f);
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.3981999507e-3f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(8.3334519073e-3f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(4.1665795894e-2f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.6666665459e-1f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(5.0000001201e-1f));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(y, _mm512_castsi512_ps(e));
}
__attribute__((always_inline)) inline __m512 gelu16(__m512 x) {
    const __m512 v = _mm512_mul_ps(x, _mm512_set1_ps(0.70710678118654752f));
    const __m512 z = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff)));
    const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(z, _mm512_set1_ps(0.3275911f), _mm512_set1_ps(1.0f)));
    __m512 p = _mm512_set1_ps(1.061405429f);
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
    p = _mm512_mul_ps(p, t);
    const __m512 tail = _mm512_mul_ps(p, exp_clamped16(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), z), z)));
    const __mmask16 positive = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GE_OQ);
    const __m512 one_plus = _mm512_mask_blend_ps(positive, tail, _mm512_sub_ps(_mm512_set1_ps(2.0f), tail));
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), one_plus);
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace vx::tensor
