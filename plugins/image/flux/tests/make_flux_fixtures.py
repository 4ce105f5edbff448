"""FLUX transformer fixtures: a tiny FLUX with the checkpoint's tensor names
and block counts (19 double and 38 single blocks, hidden 128 in two heads of
64 with rotary axes 8/28/28, so that the head split and order count, MLP
512, the real input widths) as F32 and BF16
safetensors, and the outputs of an independent torch FLUX (written out from
the published architecture, float64, attention spelled out) for fixed inputs:
one model call without and with guidance, BF16 weights, a batch of two, the
identity hook points, and a two-step Euler loop from a fixed noise latent.

usage: make_flux_fixtures.py <out dir>
"""
import math
import os
import sys

import numpy as np
import torch

torch.set_num_threads(1)  # small tensors: threads only contend

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tensor", "testing"))
import safetensors_writer as st  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(4620261216)

IN, VEC, CTX, HID, HEADS, MLP = 64, 768, 4096, 128, 2, 512
DEPTH, SINGLE, AXES, THETA = 19, 38, (8, 28, 28), 10000
HEAD = HID // HEADS

MOD_GAIN = 0.5  # smaller gates: 57 residual blocks amplify rounding less
weights = []  # (name, array) in file order


def linear(name, n_in, n_out, gain=1.0):
    w = gain * rng.standard_normal((n_out, n_in)) / math.sqrt(n_in)
    weights.append((name + ".weight", w.astype(np.float32)))
    weights.append((name + ".bias", (0.05 * rng.standard_normal(n_out)).astype(np.float32)))


def scale(name, n):
    weights.append((name, (1 + 0.1 * rng.standard_normal(n)).astype(np.float32)))


linear("img_in", IN, HID)
linear("txt_in", CTX, HID)
for i in range(DEPTH):
    for s in ("img", "txt"):
        p = f"double_blocks.{i}.{s}"
        linear(p + "_mod.lin", HID, 6 * HID, MOD_GAIN)
        linear(p + "_attn.qkv", HID, 3 * HID)
        scale(p + "_attn.norm.query_norm.scale", HEAD)
        scale(p + "_attn.norm.key_norm.scale", HEAD)
        linear(p + "_attn.proj", HID, HID)
        linear(p + "_mlp.0", HID, MLP)
        linear(p + "_mlp.2", MLP, HID)
for i in range(SINGLE):
    p = f"single_blocks.{i}"
    linear(p + ".linear1", HID, 3 * HID + MLP)
    linear(p + ".linear2", HID + MLP, HID)
    scale(p + ".norm.query_norm.scale", HEAD)
    scale(p + ".norm.key_norm.scale", HEAD)
    linear(p + ".modulation.lin", HID, 3 * HID, MOD_GAIN)
for e, n_in in (("time_in", 256), ("vector_in", VEC), ("guidance_in", 256)):
    linear(e + ".in_layer", n_in, HID)
    linear(e + ".out_layer", HID, HID)
linear("final_layer.linear", HID, IN)
linear("final_layer.adaLN_modulation.1", HID, 2 * HID)

st.write(os.path.join(out, "flux_f32.safetensors"), [(n, "F32", a) for n, a in weights])
st.write(os.path.join(out, "flux_bf16.safetensors"), [(n, "BF16", a) for n, a in weights])


# --- the reference model ------------------------------------------------------
def as_torch(ws):
    return {n: torch.from_numpy(np.ascontiguousarray(a)).double() for n, a in ws}


def lin(W, p, x):
    return x @ W[p + ".weight"].T + W[p + ".bias"]


def layer_norm(x):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), eps=1e-6)


def rms_norm(x, s):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * s


def gelu(x):
    return torch.nn.functional.gelu(x, approximate="tanh")


def timestep_embedding(t, dim=256, max_period=10000, factor=1000.0):
    t = factor * t
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(0, half, dtype=torch.float64) / half)
    args = t[:, None] * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=-1)


def rope(pos, dim):
    s = torch.arange(0, dim, 2, dtype=torch.float64) / dim
    omega = 1.0 / (THETA ** s)
    a = torch.einsum("...n,d->...nd", pos, omega)
    m = torch.stack([torch.cos(a), -torch.sin(a), torch.sin(a), torch.cos(a)], dim=-1)
    return m.reshape(*m.shape[:-1], 2, 2)


def embed_ids(ids):
    return torch.cat([rope(ids[..., i], AXES[i]) for i in range(3)], dim=-3).unsqueeze(1)


def apply_rope(x, pe):
    x_ = x.reshape(*x.shape[:-1], -1, 1, 2)
    o = pe[..., 0] * x_[..., 0] + pe[..., 1] * x_[..., 1]
    return o.reshape(*x.shape)


def attention(q, k, v, pe):
    q, k = apply_rope(q, pe), apply_rope(k, pe)
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), dim=-1)
    x = w @ v
    b, h, l, d = x.shape
    return x.permute(0, 2, 1, 3).reshape(b, l, h * d)


def modulation(W, p, vec, parts):
    m = lin(W, p, torch.nn.functional.silu(vec))[:, None, :].chunk(parts, dim=-1)
    return [m[i:i + 3] for i in range(0, parts, 3)]


def split_heads(qkv):
    b, l, _ = qkv.shape
    q, k, v = qkv.reshape(b, l, 3, HEADS, HEAD).permute(2, 0, 3, 1, 4)
    return q, k, v


def double_block(W, i, img, txt, vec, pe):
    p = f"double_blocks.{i}."
    (im1, im2), (tm1, tm2) = modulation(W, p + "img_mod.lin", vec, 6), modulation(W, p + "txt_mod.lin", vec, 6)
    qkv = {}
    for s, x, m in (("img", img, im1), ("txt", txt, tm1)):
        h = (1 + m[1]) * layer_norm(x) + m[0]
        q, k, v = split_heads(lin(W, p + s + "_attn.qkv", h))
        q = rms_norm(q, W[p + s + "_attn.norm.query_norm.scale"])
        k = rms_norm(k, W[p + s + "_attn.norm.key_norm.scale"])
        qkv[s] = (q, k, v)
    q, k, v = (torch.cat((qkv["txt"][j], qkv["img"][j]), dim=2) for j in range(3))
    a = attention(q, k, v, pe)
    ta, ia = a[:, :txt.shape[1]], a[:, txt.shape[1]:]
    res = []
    for s, x, at, m1, m2 in (("img", img, ia, im1, im2), ("txt", txt, ta, tm1, tm2)):
        x = x + m1[2] * lin(W, p + s + "_attn.proj", at)
        h = (1 + m2[1]) * layer_norm(x) + m2[0]
        x = x + m2[2] * lin(W, p + s + "_mlp.2", gelu(lin(W, p + s + "_mlp.0", h)))
        res.append(x)
    return res[0], res[1]


def single_block(W, i, x, vec, pe):
    p = f"single_blocks.{i}."
    (m,) = modulation(W, p + "modulation.lin", vec, 3)
    h = lin(W, p + "linear1", (1 + m[1]) * layer_norm(x) + m[0])
    qkv, mlp = torch.split(h, [3 * HID, MLP], dim=-1)
    q, k, v = split_heads(qkv)
    q = rms_norm(q, W[p + "norm.query_norm.scale"])
    k = rms_norm(k, W[p + "norm.key_norm.scale"])
    o = lin(W, p + "linear2", torch.cat((attention(q, k, v, pe), gelu(mlp)), dim=2))
    return x + m[2] * o


def embedder(W, p, x):
    return lin(W, p + ".out_layer", torch.nn.functional.silu(lin(W, p + ".in_layer", x)))


def flux(W, img, img_ids, txt, txt_ids, t, y, guidance=None, hook=None, weight=0.0):
    img = lin(W, "img_in", img)
    vec = embedder(W, "time_in", timestep_embedding(t))
    if guidance is not None:
        vec = vec + embedder(W, "guidance_in", timestep_embedding(guidance))
    vec = vec + embedder(W, "vector_in", y)
    txt = lin(W, "txt_in", txt)
    pe = embed_ids(torch.cat((txt_ids, img_ids), dim=1))
    k = 0
    for i in range(DEPTH):
        img, txt = double_block(W, i, img, txt, vec, pe)
        if hook and i % 2 == 0:
            img = img + hook(k, img) * weight
            k += 1
    n = txt.shape[1]
    x = torch.cat((txt, img), dim=1)
    for i in range(SINGLE):
        x = single_block(W, i, x, vec, pe)
        if hook and i % 4 == 0:
            x = torch.cat((x[:, :n], x[:, n:] + hook(k, x[:, n:]) * weight), dim=1)
            k += 1
    x = x[:, n:]
    shift, sc = lin(W, "final_layer.adaLN_modulation.1", torch.nn.functional.silu(vec)).chunk(2, dim=1)
    x = (1 + sc[:, None, :]) * layer_norm(x) + shift[:, None, :]
    return lin(W, "final_layer.linear", x)


# --- inputs and outputs -------------------------------------------------------
def save(name, a):
    np.save(os.path.join(out, name + ".npy"), np.asarray(a, dtype=np.float32))


ROWS, COLS, NTXT = 4, 6, 8  # a 64 × 96 picture
latent = rng.standard_normal((1, 16, 2 * ROWS, 2 * COLS)).astype(np.float32)
img = latent.reshape(1, 16, ROWS, 2, COLS, 2).transpose(0, 2, 4, 1, 3, 5).reshape(1, ROWS * COLS, 64)
img_ids = np.zeros((1, ROWS * COLS, 3), np.float32)
img_ids[0, :, 1] = np.repeat(np.arange(ROWS), COLS)
img_ids[0, :, 2] = np.tile(np.arange(COLS), ROWS)
txt = rng.standard_normal((1, NTXT, CTX)).astype(np.float32)
txt_ids = np.zeros((1, NTXT, 3), np.float32)
y = rng.standard_normal((1, VEC)).astype(np.float32)
img2 = rng.standard_normal((2, ROWS * COLS, 64)).astype(np.float32)
for name, a in (("latent", latent), ("img", img), ("img_ids", img_ids), ("txt", txt), ("y", y), ("img2", img2)):
    save(name, a)

W32 = as_torch(weights)
Wbf = as_torch([(n, st.bf16_values(a).reshape(a.shape)) for n, a in weights])
T = lambda a: torch.from_numpy(a).double()  # noqa: E731
t = torch.tensor([0.7], dtype=torch.float64)
g = torch.tensor([4.0], dtype=torch.float64)
with torch.no_grad():
    args = (T(img), T(img_ids), T(txt), T(txt_ids), t, T(y))
    save("out_f32", flux(W32, *args))
    save("out_guided", flux(W32, *args, guidance=g))
    save("out_bf16", flux(Wbf, *args))
    save("out_batch2", flux(W32, T(img2), T(img_ids).repeat(2, 1, 1), T(txt).repeat(2, 1, 1),
                            T(txt_ids).repeat(2, 1, 1), t, T(y).repeat(2, 1)))
    # A hook that scales the tokens by 0.01 (k + 1), at identity weight 0.8.
    save("out_identity", flux(W32, *args, hook=lambda k, x: x * (0.01 * (k + 1)), weight=0.8))

    # Two Euler steps of the unguided loop from the latent's tokens.
    x = T(img)
    schedule = [1.0, 0.6, 0.0]
    for a, b in zip(schedule[:-1], schedule[1:]):
        x = x + flux(W32, x, T(img_ids), T(txt), T(txt_ids), torch.tensor([a], dtype=torch.float64), T(y)) * (b - a)
    save("loop_unguided", x)
