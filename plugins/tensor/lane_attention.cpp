// The attention of lane_attention.h. A work item is one head of one batch row
// and a block of three vectors of queries; the threads claim items from a
// counter. An item lays its queries out transposed and scaled (value d of
// the block's queries in three vectors), then walks the keys in steps of 32:
// the scores of four keys at a time (eight on AVX-512; a broadcast key value
// times the query vectors), the running maximum, e^(s - max) and the running
// sum per query lane (the softmax online, the earlier sums scaled down when
// the maximum grows), and the output's sums four value dimensions at a time
// (eight on AVX-512; a broadcast value times the probability vectors). The
// output is divided by the sums and written as rows at the end. Everything
// an item touches but the keys and values (its queries, scores and sums,
// 15 KiB at D = 64 on AVX2) is in a buffer of its thread. One source
// (lane_attention_item.inc) is compiled for AVX2 (eight lanes) and for
// AVX-512 (sixteen), and the op runs the widest form the CPU has.
#include "lane_attention.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "custom_op.h"

namespace vx::tensor {
namespace {

constexpr int kVectors = 3;        // query vectors of a block
constexpr int64_t kStepKeys = 32;  // keys per step of the online softmax
constexpr int64_t kWidthStep = 4;  // the head width is a multiple of this

// One work item's tensors and places.
struct Item {
    const ggml_tensor *q, *k, *v;
    ggml_tensor* dst;
    int64_t D, nq, nk;           // dimensions, queries of this item, keys
    const char *qb, *kb, *vb;    // the item's first query row, its head's first key and value rows
    char* out;                   // the item's first output row
};

float scale_of(const ggml_tensor* dst) {
    float scale;
    std::memcpy(&scale, reinterpret_cast<const int32_t*>(dst->op_params) + Claims::kFreeSlot, sizeof scale);
    return scale;
}

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
using V = __m256;
constexpr int kLanes = 8;
constexpr int kPassKeys = 4;  // twelve sums in the sixteen registers
constexpr int kPassDims = 4;
__attribute__((always_inline)) inline V load(const float* p) { return _mm256_load_ps(p); }
__attribute__((always_inline)) inline void store(float* p, V v) { _mm256_store_ps(p, v); }
__attribute__((always_inline)) inline V bcast(const float* p) { return _mm256_broadcast_ss(p); }
__attribute__((always_inline)) inline V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
__attribute__((always_inline)) inline V max(V a, V b) { return _mm256_max_ps(a, b); }
__attribute__((always_inline)) inline V sub(V a, V b) { return _mm256_sub_ps(a, b); }
__attribute__((always_inline)) inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
__attribute__((always_inline)) inline V add(V a, V b) { return _mm256_add_ps(a, b); }
__attribute__((always_inline)) inline V zero() { return _mm256_setzero_ps(); }
__attribute__((always_inline)) inline V set1(float x) { return _mm256_set1_ps(x); }
__attribute__((always_inline)) inline V exp(V x) { return exp_clamped(x); }
#include "lane_attention_item.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12's AVX-512 header leaves its "undefined" vector uninitialised on purpose
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace avx512 {
using V = __m512;
constexpr int kLanes = 16;
constexpr int kPassKeys = 8;  // 24 sums in the 32 registers
constexpr int kPassDims = 8;
__attribute__((always_inline)) inline V load(const float* p) { return _mm512_load_ps(p); }
__attribute__((always_inline)) inline void store(float* p, V v) { _mm512_store_ps(p, v); }
__attribute__((always_inline)) inline V bcast(const float* p) { return _mm512_set1_ps(*p); }
__attribute__((always_inline)) inline V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
__attribute__((always_inline)) inline V max(V a, V b) { return _mm512_max_ps(a, b); }
__attribute__((always_inline)) inline V sub(V a, V b) { return _mm512_sub_ps(a, b); }
__attribute__((always_inline)) inline V mul(V a, V b) { return _mm512_mul_ps(a, b); }
__attribute__((always_inline)) inline V add(V a, V b) { return _mm512_add_ps(a, b); }
__attribute__((always_inline)) inline V zero() { return _mm512_setzero_ps(); }
__attribute__((always_inline)) inline V set1(float x) { return _mm512_set1_ps(x); }
__attribute__((always_inline)) inline V exp(V x) { return exp_clamped16(x); }
#include "lane_attention_item.inc"
}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace

bool lane_attention_set_runs(LaneAttentionSet set) {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return set == LaneAttentionSet::avx2 ? avx2 : avx512;
}

LaneAttentionSet lane_attention_best_set() {
    static const LaneAttentionSet best =
        lane_attention_set_runs(LaneAttentionSet::avx512) ? LaneAttentionSet::avx512 : LaneAttentionSet::avx2;
    return best;
}

bool lane_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask) {
    auto rows_f32 = [](const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); };
    return !mask && rows_f32(q) && rows_f32(k) && rows_f32(v) && q->ne[0] % kWidthStep == 0 && q->ne[0] > 0 &&
           k->ne[0] == q->ne[0] && v->ne[0] == q->ne[0] && k->ne[1] > 0 && v->ne[1] == k->ne[1] &&
           v->ne[2] == k->ne[2] && q->ne[2] % k->ne[2] == 0 && k->ne[3] == q->ne[3] && v->ne[3] == q->ne[3] &&
           q->ne[1] >= kLaneMinQueries && lane_attention_set_runs(LaneAttentionSet::avx2);
}

bool is_lane_attention(const ggml_tensor* t) {
    if (t->op != GGML_OP_CUSTOM) return false;
    ggml_custom_op_t fun;
    std::memcpy(&fun, t->op_params, sizeof fun);  // the first member of ggml's custom-op record
    return fun == avx2::compute || fun == avx512::compute;
}

ggml_tensor* lane_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                            LaneAttentionSet set) {
    ggml_tensor* args[] = {q, k, v};
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], q->ne[3], args, 3,
                                      set == LaneAttentionSet::avx512 ? avx512::compute : avx2::compute,
                                      GGML_N_TASKS_MAX, nullptr);
    std::memcpy(reinterpret_cast<int32_t*>(out->op_params) + Claims::kFreeSlot, &scale, sizeof scale);
    return out;
}

}  // namespace vx::tensor
