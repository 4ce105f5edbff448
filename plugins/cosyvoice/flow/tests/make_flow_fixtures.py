"""Flow fixtures: "flow.safetensors" of a tiny flow model under the
checkpoint's names (the speech vocabulary at its 6561 rows, encoder width 64
with 8 heads, an estimator of 12 middle stages of 4 transformers at width 32),
a trained voice's "flow_decoder.safetensors" and its broken variants, and the
outputs of independent torch modules (float64) for fixed inputs and noise.

usage: make_flow_fixtures.py <out dir>
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tensor", "testing"))
import safetensors_writer as st  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
torch.set_default_dtype(torch.float64)

MEL, HID, HEADS, HEAD, MIDS, TIME = 80, 32, 2, 16, 12, 64
IN = 4 * MEL


def randn(rng, *shape, scale):
    return (scale * rng.standard_normal(shape)).astype(np.float32)


# --- estimator ---------------------------------------------------------------

def estimator_tensors(rng):
    """(name, array) in a voice file's order, names under the estimator."""
    items = []

    def lin(p, o, i, bias=True):
        items.append((p + ".weight", randn(rng, o, i, scale=1 / math.sqrt(i))))
        if bias:
            items.append((p + ".bias", randn(rng, o, scale=0.1)))

    def conv(p, o, i, k):
        items.append((p + ".weight", randn(rng, o, i, k, scale=1 / math.sqrt(i * k))))
        items.append((p + ".bias", randn(rng, o, scale=0.1)))

    def norm(p, c):
        items.append((p + ".weight", (1 + 0.1 * rng.standard_normal(c)).astype(np.float32)))
        items.append((p + ".bias", randn(rng, c, scale=0.1)))

    def block(p, o, i):
        conv(p + ".block.0", o, i, 3)
        norm(p + ".block.2", o)

    def resnet(p, i, o):
        block(p + ".block1", o, i)
        block(p + ".block2", o, o)
        lin(p + ".mlp.1", o, TIME)
        items.append((p + ".res_conv.weight", randn(rng, o, i, 1, scale=1 / math.sqrt(i))))

    def stage(p):
        A = HEADS * HEAD
        for j in range(4):
            b = f"{p}.{j}"
            norm(b + ".norm1", HID)
            lin(b + ".attn1.to_q", A, HID, False)
            lin(b + ".attn1.to_k", A, HID, False)
            lin(b + ".attn1.to_v", A, HID, False)
            lin(b + ".attn1.to_out.0", HID, A)
            norm(b + ".norm3", HID)
            lin(b + ".ff.net.0.proj", 4 * HID, HID)
            lin(b + ".ff.net.2", HID, 4 * HID)

    lin("time_mlp.linear_1", TIME, IN)
    lin("time_mlp.linear_2", TIME, TIME)
    resnet("down_blocks.0.0", IN, HID)
    stage("down_blocks.0.1")
    conv("down_blocks.0.2", HID, HID, 3)
    for i in range(MIDS):
        resnet(f"mid_blocks.{i}.0", HID, HID)
        stage(f"mid_blocks.{i}.1")
    resnet("up_blocks.0.0", 2 * HID, HID)
    stage("up_blocks.0.1")
    conv("up_blocks.0.2", HID, HID, 3)
    block("final_block", HID, HID)
    items.append(("final_proj.weight", randn(rng, MEL, HID, 1, scale=1 / math.sqrt(HID))))
    items.append(("final_proj.bias", randn(rng, MEL, scale=0.1)))
    return items


def time_embedding(t):
    """As the engine builds it: f32 frequencies from f64, f32 products."""
    half = IN // 2
    freq = np.exp(-(math.log(10000.0) / (half - 1)) * np.arange(half)).astype(np.float32)
    a = (np.float32(t) * freq).astype(np.float32) * np.float32(1000.0)
    a = torch.from_numpy(a.astype(np.float32)).float()
    return torch.cat([a.sin(), a.cos()]).double()


class Estimator:
    def __init__(self, named):
        self.w = {k: torch.from_numpy(v).double() for k, v in named}

    def lin(self, p, x, bias=True):
        y = x @ self.w[p + ".weight"].T
        return y + self.w[p + ".bias"] if bias else y

    def ln(self, p, x):
        return F.layer_norm(x, (x.shape[-1],), self.w[p + ".weight"], self.w[p + ".bias"], 1e-5)

    def causal(self, p, x):
        return F.conv1d(F.pad(x, (2, 0)), self.w[p + ".weight"], self.w[p + ".bias"])

    def block(self, p, x, mask):
        h = self.causal(p + ".block.0", x * mask)
        h = self.ln(p + ".block.2", h.transpose(1, 2)).transpose(1, 2)
        h = h * torch.tanh(F.softplus(h))
        return h * mask

    def resnet(self, p, x, mask, t):
        h = self.block(p + ".block1", x, mask)
        h = h + self.lin(p + ".mlp.1", t)[:, :, None]
        h = self.block(p + ".block2", h, mask)
        return h + F.conv1d(x * mask, self.w[p + ".res_conv.weight"])

    def transformer(self, p, x):
        B, T, _ = x.shape
        n = self.ln(p + ".norm1", x)
        q, k, v = (self.lin(p + ".attn1." + s, n, False).view(B, T, HEADS, HEAD).transpose(1, 2)
                   for s in ("to_q", "to_k", "to_v"))
        a = torch.softmax(q @ k.transpose(2, 3) / math.sqrt(HEAD), dim=-1)
        o = (a @ v).transpose(1, 2).reshape(B, T, HEADS * HEAD)
        x = x + self.lin(p + ".attn1.to_out.0", o)
        f = self.lin(p + ".ff.net.2", F.gelu(self.lin(p + ".ff.net.0.proj", self.ln(p + ".norm3", x))))
        return x + f

    def stage(self, res, tf, h, mask, t):
        h = self.resnet(res, h, mask, t).transpose(1, 2)
        for j in range(4):
            h = self.transformer(f"{tf}.{j}", h)
        return h.transpose(1, 2)

    def __call__(self, x, mask, mu, t, spks, cond):
        T = x.shape[2]
        e = self.lin("time_mlp.linear_2", F.silu(self.lin("time_mlp.linear_1", time_embedding(t)[None])))
        h = torch.cat([x, mu, spks[:, :, None].expand(1, MEL, T), cond], dim=1)
        h = self.stage("down_blocks.0.0", "down_blocks.0.1", h, mask, e)
        skip = h
        h = self.causal("down_blocks.0.2", h * mask)
        for i in range(MIDS):
            h = self.stage(f"mid_blocks.{i}.0", f"mid_blocks.{i}.1", h, mask, e)
        h = self.stage("up_blocks.0.0", "up_blocks.0.1", torch.cat([h, skip], dim=1), mask, e)
        h = self.causal("up_blocks.0.2", h * mask)
        h = self.block("final_block", h, mask) * mask
        h = F.conv1d(h, self.w["final_proj.weight"], self.w["final_proj.bias"])
        return h * mask


rng = np.random.default_rng(50_115)
base = estimator_tensors(rng)
voice = estimator_tensors(rng)
est = Estimator(base)

# Estimator cases: T = 1 and T = 7 with a mask that drops two frames.
for name, T, t, dropped in [("est_t1", 1, 0.25, []), ("est_t7", 7, 0.6, [2, 5])]:
    x, mu, cond = (rng.standard_normal((1, MEL, T)).astype(np.float32) for _ in range(3))
    spks = rng.standard_normal((1, MEL)).astype(np.float32)
    mask = np.ones((1, 1, T), np.float32)
    mask[0, 0, dropped] = 0
    y = est(*(torch.from_numpy(a).double() for a in (x, mask, mu)), t, torch.from_numpy(spks).double(),
            torch.from_numpy(cond).double())
    for part, a in [("x", x), ("mask", mask), ("mu", mu), ("spks", spks), ("cond", cond), ("out", y.numpy())]:
        np.save(os.path.join(out, f"{name}_{part}.npy"), np.asarray(a, np.float32))
    np.save(os.path.join(out, f"{name}_t.npy"), np.array([t], np.float32))

est_prefix = "decoder.estimator."
flow = [(est_prefix + n, "F32", a) for n, a in base]
st.write(os.path.join(out, "flow.safetensors"), flow, align=4)
st.write(os.path.join(out, "est_no_time_bias.safetensors"),
         [item for item in flow if item[0] != est_prefix + "time_mlp.linear_2.bias"])
with open(os.path.join(out, "estimator_names.txt"), "w") as f:
    f.writelines(est_prefix + n + "\n" for n, _ in base)

# A trained voice's estimator set, and the ways one goes wrong.
voice_named = [(est_prefix + n, a) for n, a in voice]
st.write(os.path.join(out, "flow_decoder.safetensors"), [(n, "F32", a) for n, a in voice_named] +
         [("unlisted.tensor", "F32", np.zeros(3, np.float32))])
half_way = len(voice_named) // 2 - 1  # a convolution weight, rank 3
broken = {
    "voice_missing.safetensors": [(n, "F32", a) for i, (n, a) in enumerate(voice_named) if i != half_way],
    "voice_shape.safetensors": [(n, "F32", a.reshape(-1) if i == half_way else a)
                                for i, (n, a) in enumerate(voice_named)],
    "voice_f16.safetensors": [(n, "F16" if i == half_way else "F32", a) for i, (n, a) in enumerate(voice_named)],
    "voice_i32.safetensors": [(n, "I32" if i == half_way else "F32", a.view(np.int32) if i == half_way else a)
                              for i, (n, a) in enumerate(voice_named)],
}
for name, items in broken.items():
    st.write(os.path.join(out, name), items)
with open(os.path.join(out, "voice_garbage.safetensors"), "wb") as f:
    f.write(b"\xff" * 64)
# The voice set's output for est_t7's inputs.
vest = Estimator(voice)
args = [torch.from_numpy(np.load(os.path.join(out, f"est_t7_{p}.npy"))).double() for p in ("x", "mask", "mu")]
y = vest(*args, 0.6, *(torch.from_numpy(np.load(os.path.join(out, f"est_t7_{p}.npy"))).double()
                      for p in ("spks", "cond")))
np.save(os.path.join(out, "est_t7_voice_out.npy"), y.numpy().astype(np.float32))
