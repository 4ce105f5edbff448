"""Flow fixtures: "flow.safetensors" of a tiny flow model under the
checkpoint's names (the speech vocabulary at its 6561 rows, encoder width 64
with 4 heads of 16, an estimator of 12 middle stages of 4 transformers at width 32),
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
torch.set_num_threads(1)  # small tensors: threads only wait for each other

MEL, HID, HEADS, HEAD, MIDS, TIME = 80, 32, 2, 16, 12, 64
IN = 4 * MEL
VOCAB, SPK, EW, EH, EHD, EFF, EBLOCKS, EUP = 6561, 192, 64, 4, 16, 128, 6, 4


def randn(rng, *shape, scale):
    return (scale * rng.standard_normal(shape)).astype(np.float32)


# --- estimator ---------------------------------------------------------------

class Params:
    """(name, array) pairs in the order they are made, by layer kind."""

    def __init__(self, rng):
        self.rng, self.items = rng, []

    def add(self, name, array):
        self.items.append((name, array))

    def lin(self, p, o, i, bias=True):
        self.add(p + ".weight", randn(self.rng, o, i, scale=1 / math.sqrt(i)))
        if bias:
            self.add(p + ".bias", randn(self.rng, o, scale=0.1))

    def conv(self, p, o, i, k):
        self.add(p + ".weight", randn(self.rng, o, i, k, scale=1 / math.sqrt(i * k)))
        self.add(p + ".bias", randn(self.rng, o, scale=0.1))

    def norm(self, p, c):
        self.add(p + ".weight", (1 + 0.1 * self.rng.standard_normal(c)).astype(np.float32))
        self.add(p + ".bias", randn(self.rng, c, scale=0.1))


def estimator_tensors(rng):
    """(name, array) in a voice file's order, names under the estimator."""
    P = Params(rng)
    lin, conv, norm = P.lin, P.conv, P.norm
    items = P.items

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
    """The published sinusoidal embedding of 1000 t, sines first, in float64."""
    half = IN // 2
    a = 1000.0 * float(t) * np.exp(-(math.log(10000.0) / (half - 1)) * np.arange(half))
    return torch.from_numpy(np.concatenate([np.sin(a), np.cos(a)]))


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

# Estimator cases: T = 1 and T = 7 with a mask that drops two frames; T = 70
# spans more than one 64-query tile of the attention kernel, one partial (its
# own generator, so the cases before and the fixtures after keep their values).
rng_long = np.random.default_rng(70)
for name, T, t, dropped, r in [("est_t1", 1, 0.25, [], rng), ("est_t7", 7, 0.6, [2, 5], rng),
                               ("est_t70", 70, 0.4, [3, 66], rng_long)]:
    x, mu, cond = (r.standard_normal((1, MEL, T)).astype(np.float32) for _ in range(3))
    spks = r.standard_normal((1, MEL)).astype(np.float32)
    mask = np.ones((1, 1, T), np.float32)
    mask[0, 0, dropped] = 0
    y = est(*(torch.from_numpy(a).double() for a in (x, mask, mu)), t, torch.from_numpy(spks).double(),
            torch.from_numpy(cond).double())
    for part, a in [("x", x), ("mask", mask), ("mu", mu), ("spks", spks), ("cond", cond), ("out", y.numpy())]:
        np.save(os.path.join(out, f"{name}_{part}.npy"), np.asarray(a, np.float32))
    np.save(os.path.join(out, f"{name}_t.npy"), np.array([t], np.float32))

# --- encoder and the model around it -------------------------------------------

def encoder_tensors(rng):
    P = Params(rng)
    lin, norm, items = P.lin, P.norm, P.items

    def conv(p, k):
        P.conv(p, EW, EW, k)

    def block(p):
        for name in ("linear_q", "linear_k", "linear_v", "linear_out"):
            lin(f"{p}.self_attn.{name}", EW, EW)
        lin(f"{p}.self_attn.linear_pos", EW, EW, bias=False)
        items.append((f"{p}.self_attn.pos_bias_u", randn(rng, EH, EHD, scale=0.2)))
        items.append((f"{p}.self_attn.pos_bias_v", randn(rng, EH, EHD, scale=0.2)))
        lin(f"{p}.feed_forward.w_1", EFF, EW)
        lin(f"{p}.feed_forward.w_2", EW, EFF)
        norm(f"{p}.norm_mha", EW)
        norm(f"{p}.norm_ff", EW)

    for i in range(EBLOCKS):
        block(f"encoders.{i}")
    for i in range(EUP):
        block(f"up_encoders.{i}")
    lin("embed.out.0", EW, EW)
    norm("embed.out.1", EW)
    conv("pre_lookahead_layer.conv1", 4)
    conv("pre_lookahead_layer.conv2", 3)
    conv("up_layer.conv", 5)
    lin("up_embed.out.0", EW, EW)
    norm("up_embed.out.1", EW)
    norm("after_norm", EW)
    return items


def table(T):
    p = np.arange(T, dtype=np.float64)[:, None]
    angle = p / np.power(10000.0, np.arange(0, EW, 2, dtype=np.float64) / EW)[None, :]
    t = np.zeros((T, EW), np.float64)
    t[:, 0::2], t[:, 1::2] = np.sin(angle), np.cos(angle)
    return torch.from_numpy(t.astype(np.float32)).double()[None]


class Encoder:
    def __init__(self, named):
        self.w = {k: torch.from_numpy(v).double() for k, v in named}

    def lin(self, p, x, bias=True):
        y = x @ self.w[p + ".weight"].T
        return y + self.w[p + ".bias"] if bias else y

    def ln(self, p, x, eps):
        return F.layer_norm(x, (EW,), self.w[p + ".weight"], self.w[p + ".bias"], eps)

    def embed(self, p, x):
        h = self.ln(p + ".out.1", self.lin(p + ".out.0", x), 1e-5) * math.sqrt(EW)
        pos = table(x.shape[1])
        return h + pos, pos

    def block(self, p, x, pos):
        T = x.shape[1]
        a = p + ".self_attn."
        n = self.ln(p + ".norm_mha", x, 1e-12)
        q, k, v = (self.lin(a + s, n).view(1, T, EH, EHD).transpose(1, 2) for s in ("linear_q", "linear_k", "linear_v"))
        pp = self.lin(a + "linear_pos", pos, False).view(1, T, EH, EHD).transpose(1, 2)
        u = self.w[a + "pos_bias_u"][None, :, None, :]
        bv = self.w[a + "pos_bias_v"][None, :, None, :]
        s = ((q + u) @ k.transpose(2, 3) + (q + bv) @ pp.transpose(2, 3)) / math.sqrt(EHD)
        o = (torch.softmax(s, dim=-1) @ v).transpose(1, 2).reshape(1, T, EW)
        x = x + self.lin(a + "linear_out", o)
        f = self.lin(p + ".feed_forward.w_2", F.silu(self.lin(p + ".feed_forward.w_1", self.ln(p + ".norm_ff", x, 1e-12))))
        return x + f

    def conv(self, p, x, left, right):
        return F.conv1d(F.pad(x, (left, right)), self.w[p + ".weight"], self.w[p + ".bias"])

    def __call__(self, x):
        h, pos = self.embed("embed", x)
        c = self.conv("pre_lookahead_layer.conv1", h.transpose(1, 2), 0, 3)
        c = self.conv("pre_lookahead_layer.conv2", F.leaky_relu(c, 0.01), 2, 0)
        h = c.transpose(1, 2) + h
        for i in range(EBLOCKS):
            h = self.block(f"encoders.{i}", h, pos)
        u = h.transpose(1, 2).repeat_interleave(2, dim=2)
        h = self.conv("up_layer.conv", u, 4, 0).transpose(1, 2)
        h, pos = self.embed("up_embed", h)
        for i in range(EUP):
            h = self.block(f"up_encoders.{i}", h, pos)
        return self.ln("after_norm", h, 1e-5)


rng_model = np.random.default_rng(50_114)
enc_named = encoder_tensors(rng_model)
embedding = randn(rng_model, VOCAB, EW, scale=1.0)
spk_w, spk_b = randn(rng_model, MEL, SPK, scale=1 / math.sqrt(SPK)), randn(rng_model, MEL, scale=0.1)
proj_w, proj_b = randn(rng_model, MEL, EW, scale=1 / math.sqrt(EW)), randn(rng_model, MEL, scale=0.1)
enc = Encoder(enc_named)
E = torch.from_numpy(embedding).double()

for name, ids in [("enc_t1", [6560]), ("enc_t5", [0, 17, 6560, 3, 999])]:
    x = E[ids][None]
    y = enc(x)
    mu = (y @ torch.from_numpy(proj_w).double().T + torch.from_numpy(proj_b).double()).transpose(1, 2)
    np.save(os.path.join(out, f"{name}_ids.npy"), np.array(ids, np.int32))
    np.save(os.path.join(out, f"{name}_out.npy"), y.numpy().astype(np.float32))
    np.save(os.path.join(out, f"{name}_mu.npy"), np.ascontiguousarray(mu.numpy(), np.float32))

# The speaker projection of a random embedding.
emb = rng_model.standard_normal((1, SPK)).astype(np.float32)
e = torch.from_numpy(emb).double()
e = e / e.pow(2).sum(1, keepdim=True).sqrt()
np.save(os.path.join(out, "spk_in.npy"), emb)
np.save(os.path.join(out, "spk_out.npy"), (e @ torch.from_numpy(spk_w).double().T +
                                           torch.from_numpy(spk_b).double()).numpy().astype(np.float32))
np.save(os.path.join(out, "spk_bias.npy"), spk_b[None])

est_prefix = "decoder.estimator."
flow = ([("input_embedding.weight", "F32", embedding), ("spk_embed_affine_layer.weight", "F32", spk_w),
         ("spk_embed_affine_layer.bias", "F32", spk_b)] +
        [("encoder." + n, "F32", a) for n, a in enc_named] +
        [("encoder_proj.weight", "F32", proj_w), ("encoder_proj.bias", "F32", proj_b)] +
        [(est_prefix + n, "F32", a) for n, a in base])


def variant(rename):
    return [rename(n, d, a) for n, d, a in flow]


st.write(os.path.join(out, "flow_pos_bias_swapped.safetensors"), variant(
    lambda n, d, a: (n, d, a.T.copy() if n == "encoder.encoders.2.self_attn.pos_bias_u" else a)))
st.write(os.path.join(out, "flow_up_kernel.safetensors"), variant(
    lambda n, d, a: (n, d, a[:, :, :3].copy() if n == "encoder.up_layer.conv.weight" else a)))

# A whole 10-step solve with injected noise: mu from enc_t5, a prompt in
# the first three frames of cond.
T = 10
mu = torch.from_numpy(np.load(os.path.join(out, "enc_t5_mu.npy"))).double()
spks = torch.from_numpy(np.load(os.path.join(out, "spk_out.npy"))).double()
cond = torch.zeros(1, MEL, T)
cond[:, :, :3] = torch.from_numpy(rng_model.standard_normal((1, MEL, 3)).astype(np.float32)).double()
noise = rng_model.standard_normal((1, MEL, T)).astype(np.float32)
x = torch.from_numpy(noise).double()
mask = torch.ones(1, 1, T)
times = [1 - math.cos(j / 10 * math.pi / 2) for j in range(11)]
for k in range(1, 11):
    t = times[k - 1]
    vc = est(x, mask, mu, t, spks, cond)
    vu = est(x, mask, torch.zeros_like(mu), t, torch.zeros_like(spks), torch.zeros_like(cond))
    dt = times[k] - times[k - 1]
    x = x + dt * (1.7 * vc - 0.7 * vu)
np.save(os.path.join(out, "solve_cond.npy"), cond.numpy().astype(np.float32))
np.save(os.path.join(out, "solve_noise.npy"), noise)
np.save(os.path.join(out, "solve_out.npy"), x.numpy().astype(np.float32))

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
