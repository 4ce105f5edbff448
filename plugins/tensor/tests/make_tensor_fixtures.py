"""Tensor-layer fixtures: a small safetensors file of every stored float type
(one F32 matrix at an odd offset) and torch references for a tiny block.

usage: make_tensor_fixtures.py <out dir>
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import safetensors_writer as st  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261216)

K, M, N = 16, 8, 3
q_w = rng.standard_normal((M, K)).astype(np.float32)          # stored BF16
q_b = (0.1 * rng.standard_normal(M)).astype(np.float16)      # stored F16
norm_w = (1 + 0.1 * rng.standard_normal(K)).astype(np.float32)
odd = rng.standard_normal((4, 5)).astype(np.float32)         # at an odd offset
st.write(os.path.join(out, "small.safetensors"), [
    ("model.layers.0.self_attn.q_proj.weight", "BF16", q_w),
    ("model.layers.0.self_attn.q_proj.bias", "F16", q_b),
    ("model.norm.weight", "F32", norm_w),
    ("tag.i8", "I8", np.array([1, -2, 3], dtype=np.int8)),
    ("odd.f32", "F32", odd),
], metadata={"format": "pt"})

np.save(os.path.join(out, "odd.npy"), odd)
np.save(os.path.join(out, "q_proj_weight.npy"), st.bf16_values(q_w).reshape(M, K))
np.save(os.path.join(out, "q_proj_bias.npy"), q_b.astype(np.float32))

# y = softmax(silu(rms_norm(x) * norm_w) @ q_w^T + q_b) with the stored values.
x = rng.standard_normal((N, K)).astype(np.float32)
np.save(os.path.join(out, "block_x.npy"), x)
tx = torch.from_numpy(x).double()
h = tx * torch.rsqrt(tx.pow(2).mean(-1, keepdim=True) + 1e-6) * torch.from_numpy(norm_w).double()
h = torch.nn.functional.silu(h)
w = torch.from_numpy(st.bf16_values(q_w).reshape(M, K)).double()
y = torch.softmax(h @ w.T + torch.from_numpy(q_b.astype(np.float32)).double(), dim=-1)
np.save(os.path.join(out, "block_y.npy"), y.float().numpy())
