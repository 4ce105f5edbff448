"""Text encoder fixtures: a tiny T5 v1.1 encoder (24 blocks at width 64, the
real vocabulary and position buckets) as F32 and F16 safetensors, and a tiny
CLIP text model (12 layers at width 64, the real vocabulary and 77 positions),
with the outputs of independent torch models written from the published
architectures (float64, attention spelled out) for fixed id lists.

usage: make_encoder_fixtures.py <out dir>
"""
import math
import os
import sys

import numpy as np
import torch

torch.set_num_threads(1)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tensor", "testing"))
import safetensors_writer as st  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(4720261216)


def mat(n_out, n_in, gain=1.0):
    return (gain * rng.standard_normal((n_out, n_in)) / math.sqrt(n_in)).astype(np.float32)


def vec(n, base=1.0, spread=0.1):
    return (base + spread * rng.standard_normal(n)).astype(np.float32)


def T(ws):
    return {n: torch.from_numpy(a).double() for n, a in ws}


def save(name, a):
    np.save(os.path.join(out, name + ".npy"), np.asarray(a, dtype=np.float32))


# --- T5 ---------------------------------------------------------------------------
V5, D5, KV, H5, FF5, L5, NB, MAXD = 32128, 64, 16, 4, 96, 24, 32, 128
t5 = [("shared.weight", rng.standard_normal((V5, D5)).astype(np.float32))]
for i in range(L5):
    p = f"encoder.block.{i}.layer."
    t5.append((p + "0.layer_norm.weight", vec(D5)))
    for n in "qkv":
        t5.append((p + f"0.SelfAttention.{n}.weight", mat(H5 * KV, D5, 0.8)))
    t5.append((p + "0.SelfAttention.o.weight", mat(D5, H5 * KV, 0.5)))
    if i == 0:
        t5.append((p + "0.SelfAttention.relative_attention_bias.weight",
                   rng.standard_normal((NB, H5)).astype(np.float32)))
    t5.append((p + "1.layer_norm.weight", vec(D5)))
    t5.append((p + "1.DenseReluDense.wi_0.weight", mat(FF5, D5)))
    t5.append((p + "1.DenseReluDense.wi_1.weight", mat(FF5, D5)))
    t5.append((p + "1.DenseReluDense.wo.weight", mat(D5, FF5, 0.5)))
t5.append(("encoder.final_layer_norm.weight", vec(D5)))
st.write(os.path.join(out, "t5_f32.safetensors"), [(n, "F32", a) for n, a in t5])
st.write(os.path.join(out, "t5_f16.safetensors"), [(n, "F16", a) for n, a in t5])


def t5_bucket(rel):
    half = NB // 2
    bucket = (rel > 0).long() * half
    dist = rel.abs()
    exact = half // 2
    large = exact + (torch.log(dist.float() / exact) / math.log(MAXD / exact) * (half - exact)).long()
    large = torch.minimum(large, torch.full_like(large, half - 1))
    return bucket + torch.where(dist < exact, dist, large)


def t5_rms(x, w):
    return w * x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6)


def t5_gelu(x):
    return 0.5 * x * (1 + torch.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def t5_forward(W, ids):
    n = len(ids)
    x = W["shared.weight"][torch.tensor(ids)]
    pos = torch.arange(n)
    rel = pos[None, :] - pos[:, None]  # key minus query
    bias = W["encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"][t5_bucket(rel)]
    bias = bias.permute(2, 0, 1)  # [heads, q, k]
    for i in range(L5):
        p = f"encoder.block.{i}.layer."
        h = t5_rms(x, W[p + "0.layer_norm.weight"])
        q, k, v = (h @ W[p + f"0.SelfAttention.{c}.weight"].T for c in "qkv")
        q, k, v = (t.view(n, H5, KV).transpose(0, 1) for t in (q, k, v))
        a = torch.softmax(q @ k.transpose(1, 2) + bias, dim=-1) @ v
        x = x + a.transpose(0, 1).reshape(n, H5 * KV) @ W[p + "0.SelfAttention.o.weight"].T
        h = t5_rms(x, W[p + "1.layer_norm.weight"])
        g = t5_gelu(h @ W[p + "1.DenseReluDense.wi_0.weight"].T) * (h @ W[p + "1.DenseReluDense.wi_1.weight"].T)
        x = x + g @ W[p + "1.DenseReluDense.wo.weight"].T
    return t5_rms(x, W["encoder.final_layer_norm.weight"]).numpy()


def f16(ws):
    return [(n, a.astype(np.float16).astype(np.float32)) for n, a in ws]


# A prompt padded to 256 and a short one (fewer pairs than buckets).
ids_long = list(rng.integers(2, V5, 40)) + [1] + [0] * 215
ids_short = [37, 5, 32127, 900, 1]
save("t5_ids_long", ids_long)
save("t5_ids_short", ids_short)
save("t5_out_long", t5_forward(T(t5), ids_long))
save("t5_out_short", t5_forward(T(t5), ids_short))
save("t5_out_long_f16", t5_forward(T(f16(t5)), ids_long))

# --- CLIP text --------------------------------------------------------------------
VC, DC, HC, FFC, LC, PC = 49408, 64, 4, 256, 12, 77
clip = [("text_model.embeddings.token_embedding.weight", (0.5 * rng.standard_normal((VC, DC))).astype(np.float32)),
        ("text_model.embeddings.position_embedding.weight", (0.2 * rng.standard_normal((PC, DC))).astype(np.float32))]
for i in range(LC):
    p = f"text_model.encoder.layers.{i}."
    for ln in ("layer_norm1", "layer_norm2"):
        clip += [(p + ln + ".weight", vec(DC)), (p + ln + ".bias", vec(DC, 0.0, 0.05))]
    for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
        clip += [(p + "self_attn." + n + ".weight", mat(DC, DC)), (p + "self_attn." + n + ".bias", vec(DC, 0.0, 0.05))]
    clip += [(p + "mlp.fc1.weight", mat(FFC, DC)), (p + "mlp.fc1.bias", vec(FFC, 0.0, 0.05)),
             (p + "mlp.fc2.weight", mat(DC, FFC, 0.5)), (p + "mlp.fc2.bias", vec(DC, 0.0, 0.05))]
clip += [("text_model.final_layer_norm.weight", vec(DC)), ("text_model.final_layer_norm.bias", vec(DC, 0.0, 0.05))]
st.write(os.path.join(out, "clip_f32.safetensors"), [(n, "F32", a) for n, a in clip])


def clip_ln(W, p, x):
    return torch.nn.functional.layer_norm(x, (DC,), W[p + ".weight"], W[p + ".bias"], 1e-5)


def clip_lin(W, p, x):
    return x @ W[p + ".weight"].T + W[p + ".bias"]


def clip_forward(W, ids):
    n = len(ids)
    x = W["text_model.embeddings.token_embedding.weight"][torch.tensor(ids)] + \
        W["text_model.embeddings.position_embedding.weight"][:n]
    causal = torch.triu(torch.full((n, n), float("-inf"), dtype=torch.float64), diagonal=1)
    dh = DC // HC
    for i in range(LC):
        p = f"text_model.encoder.layers.{i}."
        h = clip_ln(W, p + "layer_norm1", x)
        q, k, v = (clip_lin(W, p + f"self_attn.{c}_proj", h).view(n, HC, dh).transpose(0, 1) for c in "qkv")
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(dh) + causal, dim=-1) @ v
        x = x + clip_lin(W, p + "self_attn.out_proj", a.transpose(0, 1).reshape(n, DC))
        h = clip_lin(W, p + "mlp.fc1", clip_ln(W, p + "layer_norm2", x))
        x = x + clip_lin(W, p + "mlp.fc2", h * torch.sigmoid(1.702 * h))
    x = clip_ln(W, "text_model.final_layer_norm", x)
    return x.numpy(), x[int(torch.tensor(ids).argmax())].numpy()


# A prompt padded to 77 with zeros, its end token the highest id.
clip_ids = [49406] + list(rng.integers(300, 40000, 10)) + [49407] + [0] * 65
save("clip_ids", clip_ids)
hidden, pooled = clip_forward(T(clip), clip_ids)
save("clip_hidden", hidden)
save("clip_pooled", pooled)

# --- broken files: one tensor of the wrong shape, one missing ------------------------
st.write(os.path.join(out, "t5_bad_shape.safetensors"),
         [(n, "F32", a.T.copy() if n == "encoder.block.5.layer.0.SelfAttention.o.weight" else a) for n, a in t5
          if n != "encoder.block.5.layer.0.SelfAttention.o.weight"] +
         [("encoder.block.5.layer.0.SelfAttention.o.weight", "F32", mat(H5 * KV + 1, D5))])
st.write(os.path.join(out, "clip_missing.safetensors"),
         [(n, "F32", a) for n, a in clip if n != "text_model.encoder.layers.11.mlp.fc2.bias"])

# --- the FLUX autoencoder (base 32, the real multipliers and block counts) ---------
F = torch.nn.functional
BASE, MULT, RES, Z = 32, (1, 2, 4, 4), 2, 16
SCALE, SHIFT = 0.3611, 0.1159
ae = []


def conv_w(p, cin, cout, k):
    ae.append((p + ".weight", (rng.standard_normal((cout, cin, k, k)) / math.sqrt(cin * k * k)).astype(np.float32)))
    ae.append((p + ".bias", vec(cout, 0.0, 0.05)))


def norm_w(p, c):
    ae.append((p + ".weight", vec(c)))
    ae.append((p + ".bias", vec(c, 0.0, 0.05)))


def res_w(p, cin, cout):
    norm_w(p + ".norm1", cin)
    conv_w(p + ".conv1", cin, cout, 3)
    norm_w(p + ".norm2", cout)
    conv_w(p + ".conv2", cout, cout, 3)
    if cin != cout:
        conv_w(p + ".nin_shortcut", cin, cout, 1)


def mid_w(p, c):
    res_w(p + ".block_1", c, c)
    norm_w(p + ".attn_1.norm", c)
    for n in ("q", "k", "v", "proj_out"):
        conv_w(p + ".attn_1." + n, c, c, 1)
    res_w(p + ".block_2", c, c)


TOP = BASE * MULT[-1]
conv_w("encoder.conv_in", 3, BASE, 3)
w = BASE
for i, m in enumerate(MULT):
    for j in range(RES):
        res_w(f"encoder.down.{i}.block.{j}", w, BASE * m)
        w = BASE * m
    if i + 1 < len(MULT):
        conv_w(f"encoder.down.{i}.downsample.conv", w, w, 3)
mid_w("encoder.mid", TOP)
norm_w("encoder.norm_out", TOP)
conv_w("encoder.conv_out", TOP, 2 * Z, 3)
conv_w("decoder.conv_in", Z, TOP, 3)
mid_w("decoder.mid", TOP)
w = TOP
for i in reversed(range(len(MULT))):
    for j in range(RES + 1):
        res_w(f"decoder.up.{i}.block.{j}", w, BASE * MULT[i])
        w = BASE * MULT[i]
    if i != 0:
        conv_w(f"decoder.up.{i}.upsample.conv", w, w, 3)
norm_w("decoder.norm_out", BASE)
conv_w("decoder.conv_out", BASE, 3, 3)
st.write(os.path.join(out, "ae_f32.safetensors"), [(n, "F32", a) for n, a in ae])
A = T(ae)


def gn(p, x, silu=True):
    y = F.group_norm(x, 32, A[p + ".weight"], A[p + ".bias"], 1e-6)
    return y * torch.sigmoid(y) if silu else y


def cv(p, x, stride=1, pad=None):
    wt = A[p + ".weight"]
    return F.conv2d(x, wt, A[p + ".bias"], stride, wt.shape[-1] // 2 if pad is None else pad)


def res(p, x):
    h = cv(p + ".conv2", gn(p + ".norm2", cv(p + ".conv1", gn(p + ".norm1", x))))
    return (cv(p + ".nin_shortcut", x) if p + ".nin_shortcut.weight" in A else x) + h


def attn(p, x):
    b, c, hh, ww = x.shape
    h = gn(p + ".norm", x, False)
    q, k, v = (cv(p + "." + n, h).reshape(b, c, hh * ww).transpose(1, 2) for n in "qkv")
    o = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(c), -1) @ v
    return x + cv(p + ".proj_out", o.transpose(1, 2).reshape(b, c, hh, ww))


def mid(p, x):
    return res(p + ".block_2", attn(p + ".attn_1", res(p + ".block_1", x)))


def ae_encode(x):
    h = cv("encoder.conv_in", x)
    for i in range(len(MULT)):
        for j in range(RES):
            h = res(f"encoder.down.{i}.block.{j}", h)
        if i + 1 < len(MULT):
            h = cv(f"encoder.down.{i}.downsample.conv", F.pad(h, (0, 1, 0, 1)), 2, 0)
    h = cv("encoder.conv_out", gn("encoder.norm_out", mid("encoder.mid", h)))
    return SCALE * (h[:, :Z] - SHIFT)


def ae_decode(z):
    h = cv("decoder.conv_in", z / SCALE + SHIFT)
    h = mid("decoder.mid", h)
    for i in reversed(range(len(MULT))):
        for j in range(RES + 1):
            h = res(f"decoder.up.{i}.block.{j}", h)
        if i != 0:
            h = cv(f"decoder.up.{i}.upsample.conv", F.interpolate(h, scale_factor=2.0, mode="nearest"))
    return cv("decoder.conv_out", gn("decoder.norm_out", h))


latents = rng.standard_normal((1, Z, 4, 6)).astype(np.float32)  # not square: rows and columns stay apart
picture = rng.uniform(-1, 1, (1, 3, 32, 48)).astype(np.float32)
save("ae_latents", latents)
save("ae_picture", picture)
save("ae_decoded", ae_decode(torch.from_numpy(latents).double()).numpy())
save("ae_encoded", ae_encode(torch.from_numpy(picture).double()).numpy())

# --- SigLIP tower (27 layers at width 64, 28-pixel pictures) and Redux ------------
DS, FFS, LS, HS, IMG, PATCH, RH, RO = 64, 96, 27, 4, 28, 14, 192, 4096
NS = (IMG // PATCH) ** 2
sig = [("vision_model.embeddings.patch_embedding.weight",
        (rng.standard_normal((DS, 3, PATCH, PATCH)) / math.sqrt(3 * PATCH * PATCH)).astype(np.float32)),
       ("vision_model.embeddings.patch_embedding.bias", vec(DS, 0.0, 0.05)),
       ("vision_model.embeddings.position_embedding.weight", (0.2 * rng.standard_normal((NS, DS))).astype(np.float32))]
for i in range(LS):
    p = f"vision_model.encoder.layers.{i}."
    for ln in ("layer_norm1", "layer_norm2"):
        sig += [(p + ln + ".weight", vec(DS)), (p + ln + ".bias", vec(DS, 0.0, 0.05))]
    for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
        sig += [(p + "self_attn." + n + ".weight", mat(DS, DS)), (p + "self_attn." + n + ".bias", vec(DS, 0.0, 0.05))]
    sig += [(p + "mlp.fc1.weight", mat(FFS, DS)), (p + "mlp.fc1.bias", vec(FFS, 0.0, 0.05)),
            (p + "mlp.fc2.weight", mat(DS, FFS, 0.5)), (p + "mlp.fc2.bias", vec(DS, 0.0, 0.05))]
sig += [("vision_model.post_layernorm.weight", vec(DS)), ("vision_model.post_layernorm.bias", vec(DS, 0.0, 0.05))]
red = [("redux_up.weight", mat(RH, DS)), ("redux_up.bias", vec(RH, 0.0, 0.05)),
       ("redux_down.weight", mat(RO, RH)), ("redux_down.bias", vec(RO, 0.0, 0.05))]
st.write(os.path.join(out, "siglip_f32.safetensors"), [(n, "F32", a) for n, a in sig])
st.write(os.path.join(out, "redux_f32.safetensors"), [(n, "F32", a) for n, a in red])
st.write(os.path.join(out, "redux_missing.safetensors"), [(n, "F32", a) for n, a in red if n != "redux_down.bias"])
S = T(sig + red)


def sig_ln(p, x):
    return F.layer_norm(x, (DS,), S[p + ".weight"], S[p + ".bias"], 1e-6)


def sig_lin(p, x):
    return x @ S[p + ".weight"].T + S[p + ".bias"]


def redux_forward(img):
    x = F.conv2d(img, S["vision_model.embeddings.patch_embedding.weight"],
                 S["vision_model.embeddings.patch_embedding.bias"], PATCH)
    x = x.flatten(2).transpose(1, 2)[0] + S["vision_model.embeddings.position_embedding.weight"]
    dh = DS // HS
    for i in range(LS):
        p = f"vision_model.encoder.layers.{i}."
        h = sig_ln(p + "layer_norm1", x)
        q, k, v = (sig_lin(p + f"self_attn.{c}_proj", h).view(NS, HS, dh).transpose(0, 1) for c in "qkv")
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(dh), -1) @ v
        x = x + sig_lin(p + "self_attn.out_proj", a.transpose(0, 1).reshape(NS, DS))
        x = x + sig_lin(p + "mlp.fc2", t5_gelu(sig_lin(p + "mlp.fc1", sig_ln(p + "layer_norm2", x))))
    x = sig_ln("vision_model.post_layernorm", x)
    u = sig_lin("redux_up", x)
    return sig_lin("redux_down", u * torch.sigmoid(u)).numpy()


ref_picture = rng.uniform(-1, 1, (1, 3, IMG, IMG)).astype(np.float32)
save("redux_picture", ref_picture)
save("redux_emb", redux_forward(torch.from_numpy(ref_picture).double()))
