"""Qwen2 fixtures: a decoder of 24 layers at 6 query heads over 2 key/value
heads (width 384, head 64: query heads 0-2 share key/value head 0 and 3-5
head 1, as the real model's 14 share 2 in groups of 7) under the
checkpoint's names, layer 0's MLP stored in F16, and the output of an
independent torch forward (float64) over five rows; plus two small files for
the lookup failures.

usage: make_qwen2_fixtures.py <out dir>
"""
import math
import os
import sys

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tensor", "testing"))
import safetensors_writer as st  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(50_2026)
torch.set_num_threads(1)  # small tensors: threads only wait for each other

LAYERS, HIDDEN, HEADS, KV, HEAD, INTER = 24, 384, 6, 2, 64, 128
THETA, EPS = 1e6, 1e-6


def rand(*shape, scale=0.05):
    return (scale * rng.standard_normal(shape)).astype(np.float32)


tensors, weights = [], {}
for i in range(LAYERS):
    p = f"model.layers.{i}."
    layer = {
        "self_attn.q_proj.weight": rand(HEADS * HEAD, HIDDEN),
        "self_attn.q_proj.bias": rand(HEADS * HEAD, scale=0.2),
        "self_attn.k_proj.weight": rand(KV * HEAD, HIDDEN),
        "self_attn.k_proj.bias": rand(KV * HEAD, scale=0.2),
        "self_attn.v_proj.weight": rand(KV * HEAD, HIDDEN),
        "self_attn.v_proj.bias": rand(KV * HEAD, scale=0.2),
        "self_attn.o_proj.weight": rand(HIDDEN, HEADS * HEAD),
        "mlp.gate_proj.weight": rand(INTER, HIDDEN),
        "mlp.up_proj.weight": rand(INTER, HIDDEN),
        "mlp.down_proj.weight": rand(HIDDEN, INTER),
        "input_layernorm.weight": (1 + 0.1 * rng.standard_normal(HIDDEN)).astype(np.float32),
        "post_attention_layernorm.weight": (1 + 0.1 * rng.standard_normal(HIDDEN)).astype(np.float32),
    }
    for name, value in layer.items():
        dtype = "F16" if i == 0 and name.startswith("mlp.") else "F32"
        if dtype == "F16":
            value = value.astype(np.float16).astype(np.float32)
        weights[p + name] = value
        tensors.append((p + name, dtype, value))
norm = (1 + 0.1 * rng.standard_normal(HIDDEN)).astype(np.float32)
weights["model.norm.weight"] = norm
tensors.append(("model.norm.weight", "F32", norm))
# Read by others, never by the decoder: a table and a bias the decoder ignores.
tensors.append(("model.embed_tokens.weight", "F32", rand(10, HIDDEN)))
tensors.append(("model.layers.0.self_attn.o_proj.bias", "F32", rand(HIDDEN)))
st.write(os.path.join(out, "llm.safetensors"), tensors, align=8)


def W(name):
    return torch.from_numpy(weights[name]).double()


def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * w


def rope(x, positions):  # x [heads, n, HEAD]
    inv = 1.0 / (THETA ** (torch.arange(0, HEAD, 2, dtype=torch.float64) / HEAD))
    f = positions[:, None] * inv[None, :]
    emb = torch.cat([f, f], dim=-1)
    half = HEAD // 2
    rot = torch.cat([-x[..., half:], x[..., :half]], dim=-1)
    return x * emb.cos() + rot * emb.sin()


def forward(rows):
    h = torch.from_numpy(rows).double()
    n = h.shape[0]
    positions = torch.arange(n, dtype=torch.float64)
    mask = torch.triu(torch.full((n, n), float("-inf"), dtype=torch.float64), diagonal=1)
    for i in range(LAYERS):
        p = f"model.layers.{i}."
        a = rms(h, W(p + "input_layernorm.weight"))
        q = a @ W(p + "self_attn.q_proj.weight").T + W(p + "self_attn.q_proj.bias")
        k = a @ W(p + "self_attn.k_proj.weight").T + W(p + "self_attn.k_proj.bias")
        v = a @ W(p + "self_attn.v_proj.weight").T + W(p + "self_attn.v_proj.bias")
        q = rope(q.view(n, HEADS, HEAD).transpose(0, 1), positions)
        k = rope(k.view(n, KV, HEAD).transpose(0, 1), positions)
        v = v.view(n, KV, HEAD).transpose(0, 1)
        k = k.repeat_interleave(HEADS // KV, dim=0)
        v = v.repeat_interleave(HEADS // KV, dim=0)
        s = q @ k.transpose(1, 2) / math.sqrt(HEAD) + mask
        o = torch.softmax(s, dim=-1) @ v
        o = o.transpose(0, 1).reshape(n, HEADS * HEAD) @ W(p + "self_attn.o_proj.weight").T
        h = h + o
        m = rms(h, W(p + "post_attention_layernorm.weight"))
        g = torch.nn.functional.silu(m @ W(p + "mlp.gate_proj.weight").T)
        h = h + (g * (m @ W(p + "mlp.up_proj.weight").T)) @ W(p + "mlp.down_proj.weight").T
    return rms(h, W("model.norm.weight"))


rows = rng.standard_normal((5, HIDDEN)).astype(np.float32)
np.save(os.path.join(out, "qwen2_rows.npy"), rows)
np.save(os.path.join(out, "qwen2_out.npy"), forward(rows).float().numpy())

# The real geometry's layer 0 up to a k_proj stored as wide as q_proj.
st.write(os.path.join(out, "qwen2_wide_k.safetensors"), [
    ("model.layers.0.self_attn.q_proj.weight", "F32", np.zeros((896, 896), np.float32)),
    ("model.layers.0.self_attn.q_proj.bias", "F32", np.zeros(896, np.float32)),
    ("model.layers.0.self_attn.k_proj.weight", "F32", np.zeros((896, 896), np.float32)),
])

# Two small layers (width 64, one head) and no final norm.
small = []
for i in range(2):
    p = f"model.layers.{i}."
    for name, shape in [("self_attn.q_proj.weight", (64, 64)), ("self_attn.q_proj.bias", (64,)),
                        ("self_attn.k_proj.weight", (64, 64)), ("self_attn.k_proj.bias", (64,)),
                        ("self_attn.v_proj.weight", (64, 64)), ("self_attn.v_proj.bias", (64,)),
                        ("self_attn.o_proj.weight", (64, 64)), ("mlp.gate_proj.weight", (32, 64)),
                        ("mlp.up_proj.weight", (32, 64)), ("mlp.down_proj.weight", (64, 32)),
                        ("input_layernorm.weight", (64,)), ("post_attention_layernorm.weight", (64,))]:
        small.append((p + name, "F32", rand(*shape)))
st.write(os.path.join(out, "qwen2_no_norm.safetensors"), small)
