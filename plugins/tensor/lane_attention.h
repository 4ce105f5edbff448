// Attention over F32 queries, keys and values without a mask, in one pass
// over the keys and values per block of queries, on AVX2 and AVX-512 CPUs: the queries
// sit in the vector lanes, so the scores of a key, their softmax and the sums
// over the values run on whole vectors and nothing is summed across lanes.
// Internal to vx_tensor: the graph's checked attention (Graph::flash_attn_ext)
// picks it, and ggml's flash attention stays the path for masks, F16 keys,
// short query sets and other CPUs.
#pragma once

#include <ggml.h>

namespace vx::tensor {

// Whether the kernel can take q [D, Nq, H, B], k [D, Nk, Hkv, B] and v like k
// (H a multiple of Hkv): all F32 with contiguous rows, D a multiple of 4, no
// mask, at least kLaneMinQueries queries, and a CPU with AVX2 and FMA.
inline constexpr int64_t kLaneMinQueries = 8;
bool lane_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask);

// Whether t is a node lane_attention made.
bool is_lane_attention(const ggml_tensor* t);

// The kernel's forms: eight lanes on AVX2, sixteen on AVX-512 (the same
// sums in another order). The widest one the CPU runs is used.
enum class LaneAttentionSet { avx2, avx512 };
bool lane_attention_set_runs(LaneAttentionSet set);
LaneAttentionSet lane_attention_best_set();

// softmax(scale · q kᵀ) v per head as ggml's flash attention gives it: F32
// [D, H, Nq, B], the heads of a query next to each other. Call only where
// lane_attention_fits holds (and with a set the CPU runs).
ggml_tensor* lane_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                            LaneAttentionSet set = lane_attention_best_set());

}  // namespace vx::tensor
