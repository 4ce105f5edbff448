"""A tiny models folder for the text-to-image call, laid out as the real one
(the same relative paths and tensor names, seeded random values, widths that
fit together: T5 64 wide = the transformer's text width, CLIP 64 wide = its
vector width, Redux tokens 64 wide), the tokenizer fixtures at their places,
and the pictures an independent float64 torch pipeline makes from fixed noise
for the empty prompt: 2 steps at 64 x 64 on the schnell branch, with a Redux
reference at weight 0.5, and on the dev branch (guidance 4 and the shifted
schedule; the test writes the GGUF file from flux_dev_weights.safetensors).

usage: make_tiny_models.py <out dir> <tokenizer fixtures dir>

The other fixture scripts run this one (runpy.run_path) for the same folder
and its models; they name the pictures they need in PICTURES (init_globals),
the weights and the text embeddings are written and computed whatever it says.
"""
import json
import math
import os
import shutil
import sys

import numpy as np
import torch
from PIL import Image

torch.set_num_threads(1)
F = torch.nn.functional

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tensor", "testing"))
import safetensors_writer as st  # noqa: E402

out, tok_dir = sys.argv[1], sys.argv[2]
models = os.path.join(out, "models")
rng = np.random.default_rng(4720261217)


def place(*parts):
    p = os.path.join(models, *parts)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    return p


def mat(n_out, n_in, gain=1.0):
    return (gain * rng.standard_normal((n_out, n_in)) / math.sqrt(n_in)).astype(np.float32)


def vec(n, base=1.0, spread=0.1):
    return (base + spread * rng.standard_normal(n)).astype(np.float32)


def T(ws):
    return {n: torch.from_numpy(np.ascontiguousarray(a)).double() for n, a in ws}


def save(name, a):
    np.save(os.path.join(out, name + ".npy"), np.asarray(a, dtype=np.float32))


def gelu_tanh(x):
    return 0.5 * x * (1 + torch.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def ln(W, p, x, eps):
    return F.layer_norm(x, (x.shape[-1],), W[p + ".weight"], W[p + ".bias"], eps)


def lin(W, p, x):
    y = x @ W[p + ".weight"].T
    return y + W[p + ".bias"] if p + ".bias" in W else y


shutil.copyfile(os.path.join(tok_dir, "unigram_tokenizer.json"), place("tokenizers", "t5-v1_1-xxl.tokenizer.json"))
shutil.copyfile(os.path.join(tok_dir, "clip_tokenizer.json"),
                place("tokenizers", "clip-vit-large-patch14.tokenizer.json"))
unigram = {c["text"]: c["ids_special"] for c in json.load(open(os.path.join(tok_dir, "unigram_cases.json")))}
clip_cases = {c["text"]: c["ids_special"] for c in json.load(open(os.path.join(tok_dir, "clip_cases.json")))}
PROMPT = ""  # the one prompt both tokenizer fixtures list

# --- T5 v1.1 encoder: 24 blocks at width 64, four heads, stored in F16 ---------------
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
st.write(place("text_encoders", "t5xxl_fp16.safetensors"), [(n, "F16", a) for n, a in t5])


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


def t5_forward(W, ids):
    n = len(ids)
    x = W["shared.weight"][torch.tensor(ids)]
    pos = torch.arange(n)
    bias = W["encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"][
        t5_bucket(pos[None, :] - pos[:, None])].permute(2, 0, 1)
    for i in range(L5):
        p = f"encoder.block.{i}.layer."
        h = t5_rms(x, W[p + "0.layer_norm.weight"])
        q, k, v = (h @ W[p + f"0.SelfAttention.{c}.weight"].T for c in "qkv")
        q, k, v = (t.view(n, H5, KV).transpose(0, 1) for t in (q, k, v))
        a = torch.softmax(q @ k.transpose(1, 2) + bias, dim=-1) @ v
        x = x + a.transpose(0, 1).reshape(n, H5 * KV) @ W[p + "0.SelfAttention.o.weight"].T
        h = t5_rms(x, W[p + "1.layer_norm.weight"])
        g = gelu_tanh(h @ W[p + "1.DenseReluDense.wi_0.weight"].T) * (h @ W[p + "1.DenseReluDense.wi_1.weight"].T)
        x = x + g @ W[p + "1.DenseReluDense.wo.weight"].T
    return t5_rms(x, W["encoder.final_layer_norm.weight"])[None]


# --- CLIP text model: 12 layers at width 64 (one head of the real 64) ----------------
VC, DC, FFC, LC, PC = 49408, 64, 256, 12, 77
clip = [("text_model.embeddings.token_embedding.weight", (0.5 * rng.standard_normal((VC, DC))).astype(np.float32)),
        ("text_model.embeddings.position_embedding.weight", (0.2 * rng.standard_normal((PC, DC))).astype(np.float32))]


def prenorm_weights(prefix, width, ff, out):
    for ln_name in ("layer_norm1", "layer_norm2"):
        out += [(prefix + ln_name + ".weight", vec(width)), (prefix + ln_name + ".bias", vec(width, 0.0, 0.05))]
    for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
        out += [(prefix + "self_attn." + n + ".weight", mat(width, width)),
                (prefix + "self_attn." + n + ".bias", vec(width, 0.0, 0.05))]
    out += [(prefix + "mlp.fc1.weight", mat(ff, width)), (prefix + "mlp.fc1.bias", vec(ff, 0.0, 0.05)),
            (prefix + "mlp.fc2.weight", mat(width, ff, 0.5)), (prefix + "mlp.fc2.bias", vec(width, 0.0, 0.05))]


for i in range(LC):
    prenorm_weights(f"text_model.encoder.layers.{i}.", DC, FFC, clip)
clip += [("text_model.final_layer_norm.weight", vec(DC)), ("text_model.final_layer_norm.bias", vec(DC, 0.0, 0.05))]
st.write(place("text_encoders", "clip_l.safetensors"), [(n, "F32", a) for n, a in clip])


def prenorm_layer(W, p, x, heads, eps, act, mask=None):
    n, d = x.shape
    dh = d // heads
    h = ln(W, p + "layer_norm1", x, eps)
    q, k, v = (lin(W, p + f"self_attn.{c}_proj", h).view(n, heads, dh).transpose(0, 1) for c in "qkv")
    s = q @ k.transpose(1, 2) / math.sqrt(dh)
    a = torch.softmax(s if mask is None else s + mask, dim=-1) @ v
    x = x + lin(W, p + "self_attn.out_proj", a.transpose(0, 1).reshape(n, d))
    return x + lin(W, p + "mlp.fc2", act(lin(W, p + "mlp.fc1", ln(W, p + "layer_norm2", x, eps))))


def clip_pooled(W, ids):
    n = len(ids)
    x = W["text_model.embeddings.token_embedding.weight"][torch.tensor(ids)] + \
        W["text_model.embeddings.position_embedding.weight"][:n]
    causal = torch.triu(torch.full((n, n), float("-inf"), dtype=torch.float64), diagonal=1)
    for i in range(LC):
        x = prenorm_layer(W, f"text_model.encoder.layers.{i}.", x, 1, 1e-5, lambda h: h * torch.sigmoid(1.702 * h),
                          causal)
    x = ln(W, "text_model.final_layer_norm", x, 1e-5)
    return x[int(torch.tensor(ids).argmax())][None]


# --- SigLIP tower (27 layers at width 72, one head of the real 72, 729 patches) ------
DS, FFS, LS, PATCH, SIDE, RH = 72, 96, 27, 14, 384, 192
NS = (SIDE // PATCH) ** 2
sig = [("vision_model.embeddings.patch_embedding.weight",
        (rng.standard_normal((DS, 3, PATCH, PATCH)) / math.sqrt(3 * PATCH * PATCH)).astype(np.float32)),
       ("vision_model.embeddings.patch_embedding.bias", vec(DS, 0.0, 0.05)),
       ("vision_model.embeddings.position_embedding.weight", (0.2 * rng.standard_normal((NS, DS))).astype(np.float32))]
for i in range(LS):
    prenorm_weights(f"vision_model.encoder.layers.{i}.", DS, FFS, sig)
sig += [("vision_model.post_layernorm.weight", vec(DS)), ("vision_model.post_layernorm.bias", vec(DS, 0.0, 0.05))]
red = [("redux_up.weight", mat(RH, DS)), ("redux_up.bias", vec(RH, 0.0, 0.05)),
       ("redux_down.weight", mat(D5, RH)), ("redux_down.bias", vec(D5, 0.0, 0.05))]
st.write(place("shared", "redux", "sigclip_vision_patch14_384.safetensors"), [(n, "F32", a) for n, a in sig])
st.write(place("shared", "redux", "flux1-redux-dev.safetensors"), [(n, "F32", a) for n, a in red])


def redux_tokens(W, img):
    x = F.conv2d(img, W["vision_model.embeddings.patch_embedding.weight"],
                 W["vision_model.embeddings.patch_embedding.bias"], PATCH)
    x = x.flatten(2).transpose(1, 2)[0] + W["vision_model.embeddings.position_embedding.weight"]
    for i in range(LS):
        x = prenorm_layer(W, f"vision_model.encoder.layers.{i}.", x, 1, 1e-6, gelu_tanh)
    u = lin(W, "redux_up", ln(W, "vision_model.post_layernorm", x, 1e-6))
    return lin(W, "redux_down", u * torch.sigmoid(u))[None]


# --- FLUX transformer: 2 double and 4 single blocks, hidden 128, one head of 128 -----
IN, HID, MLP, DEPTH, SINGLE, AXES, THETA = 64, 128, 512, 2, 4, (16, 56, 56), 10000
fx = []


def flin(name, n_in, n_out, gain=1.0):
    fx.append((name + ".weight", (gain * rng.standard_normal((n_out, n_in)) / math.sqrt(n_in)).astype(np.float32)))
    fx.append((name + ".bias", (0.05 * rng.standard_normal(n_out)).astype(np.float32)))


def fscale(name, n):
    fx.append((name, (1 + 0.1 * rng.standard_normal(n)).astype(np.float32)))


flin("img_in", IN, HID)
flin("txt_in", D5, HID)
for i in range(DEPTH):
    for s in ("img", "txt"):
        p = f"double_blocks.{i}.{s}"
        flin(p + "_mod.lin", HID, 6 * HID, 0.5)
        flin(p + "_attn.qkv", HID, 3 * HID)
        fscale(p + "_attn.norm.query_norm.scale", HID)
        fscale(p + "_attn.norm.key_norm.scale", HID)
        flin(p + "_attn.proj", HID, HID)
        flin(p + "_mlp.0", HID, MLP)
        flin(p + "_mlp.2", MLP, HID)
for i in range(SINGLE):
    p = f"single_blocks.{i}"
    flin(p + ".linear1", HID, 3 * HID + MLP)
    flin(p + ".linear2", HID + MLP, HID)
    fscale(p + ".norm.query_norm.scale", HID)
    fscale(p + ".norm.key_norm.scale", HID)
    flin(p + ".modulation.lin", HID, 3 * HID, 0.5)
for e, n_in in (("time_in", 256), ("vector_in", DC), ("guidance_in", 256)):
    flin(e + ".in_layer", n_in, HID)
    flin(e + ".out_layer", HID, HID)
flin("final_layer.linear", HID, IN)
flin("final_layer.adaLN_modulation.1", HID, 2 * HID)
st.write(place("flux", "flux1-schnell.safetensors"), [(n, "F32", a) for n, a in fx if not n.startswith("guidance_in")])
st.write(os.path.join(out, "flux_dev_weights.safetensors"), [(n, "F32", a) for n, a in fx])


def layer_norm(x):
    return F.layer_norm(x, (x.shape[-1],), eps=1e-6)


def rms_norm(x, s):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * s


def timestep_embedding(t, dim=256):
    half = dim // 2
    freqs = torch.exp(-math.log(10000) * torch.arange(0, half, dtype=torch.float64) / half)
    args = 1000.0 * t[:, None] * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=-1)


def rope(pos, dim):
    omega = 1.0 / (THETA ** (torch.arange(0, dim, 2, dtype=torch.float64) / dim))
    a = torch.einsum("...n,d->...nd", pos, omega)
    m = torch.stack([torch.cos(a), -torch.sin(a), torch.sin(a), torch.cos(a)], dim=-1)
    return m.reshape(*m.shape[:-1], 2, 2)


def apply_rope(x, pe):
    x_ = x.reshape(*x.shape[:-1], -1, 1, 2)
    return (pe[..., 0] * x_[..., 0] + pe[..., 1] * x_[..., 1]).reshape(*x.shape)


def attention(q, k, v, pe):
    q, k = apply_rope(q, pe), apply_rope(k, pe)
    x = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), dim=-1) @ v
    b, h, l, d = x.shape
    return x.permute(0, 2, 1, 3).reshape(b, l, h * d)


def modulation(W, p, v, parts):
    m = lin(W, p, F.silu(v))[:, None, :].chunk(parts, dim=-1)
    return [m[i:i + 3] for i in range(0, parts, 3)]


def split_heads(qkv):
    b, l, _ = qkv.shape
    return qkv.reshape(b, l, 3, 1, HID).permute(2, 0, 3, 1, 4)


def double_block(W, i, img, txt, v, pe):
    p = f"double_blocks.{i}."
    (im1, im2), (tm1, tm2) = modulation(W, p + "img_mod.lin", v, 6), modulation(W, p + "txt_mod.lin", v, 6)
    qkv = {}
    for s, x, m in (("img", img, im1), ("txt", txt, tm1)):
        q, k, vv = split_heads(lin(W, p + s + "_attn.qkv", (1 + m[1]) * layer_norm(x) + m[0]))
        qkv[s] = (rms_norm(q, W[p + s + "_attn.norm.query_norm.scale"]),
                  rms_norm(k, W[p + s + "_attn.norm.key_norm.scale"]), vv)
    q, k, vv = (torch.cat((qkv["txt"][j], qkv["img"][j]), dim=2) for j in range(3))
    a = attention(q, k, vv, pe)
    ta, ia = a[:, :txt.shape[1]], a[:, txt.shape[1]:]
    res = []
    for s, x, at, m1, m2 in (("img", img, ia, im1, im2), ("txt", txt, ta, tm1, tm2)):
        x = x + m1[2] * lin(W, p + s + "_attn.proj", at)
        x = x + m2[2] * lin(W, p + s + "_mlp.2", gelu_tanh(lin(W, p + s + "_mlp.0", (1 + m2[1]) * layer_norm(x) + m2[0])))
        res.append(x)
    return res[0], res[1]


def single_block(W, i, x, v, pe):
    p = f"single_blocks.{i}."
    (m,) = modulation(W, p + "modulation.lin", v, 3)
    qkv, mlp = torch.split(lin(W, p + "linear1", (1 + m[1]) * layer_norm(x) + m[0]), [3 * HID, MLP], dim=-1)
    q, k, vv = split_heads(qkv)
    q, k = rms_norm(q, W[p + "norm.query_norm.scale"]), rms_norm(k, W[p + "norm.key_norm.scale"])
    return x + m[2] * lin(W, p + "linear2", torch.cat((attention(q, k, vv, pe), gelu_tanh(mlp)), dim=2))


def embedder(W, p, x):
    return lin(W, p + ".out_layer", F.silu(lin(W, p + ".in_layer", x)))


def flux(W, img, img_ids, txt, txt_ids, t, y, guidance=None):
    img = lin(W, "img_in", img)
    v = embedder(W, "time_in", timestep_embedding(t))
    if guidance is not None:
        v = v + embedder(W, "guidance_in", timestep_embedding(guidance))
    v = v + embedder(W, "vector_in", y)
    txt = lin(W, "txt_in", txt)
    ids = torch.cat((txt_ids, img_ids), dim=1)
    pe = torch.cat([rope(ids[..., i], AXES[i]) for i in range(3)], dim=-3).unsqueeze(1)
    for i in range(DEPTH):
        img, txt = double_block(W, i, img, txt, v, pe)
    n = txt.shape[1]
    x = torch.cat((txt, img), dim=1)
    for i in range(SINGLE):
        x = single_block(W, i, x, v, pe)
    shift, sc = lin(W, "final_layer.adaLN_modulation.1", F.silu(v)).chunk(2, dim=1)
    return lin(W, "final_layer.linear", (1 + sc[:, None, :]) * layer_norm(x[:, n:]) + shift[:, None, :])


# --- the autoencoder (base 32, the real multipliers and block counts) ----------------
BASE, MULT, RES, Z, SCALE, SHIFT = 32, (1, 2, 4, 4), 2, 16, 0.3611, 0.1159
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
st.write(place("shared", "flux", "ae.safetensors"), [(n, "F32", a) for n, a in ae])


def ae_decode(A, z):
    def gn(p, x, silu=True):
        y = F.group_norm(x, 32, A[p + ".weight"], A[p + ".bias"], 1e-6)
        return y * torch.sigmoid(y) if silu else y

    def cv(p, x):
        wt = A[p + ".weight"]
        return F.conv2d(x, wt, A[p + ".bias"], 1, wt.shape[-1] // 2)

    def res(p, x):
        h = cv(p + ".conv2", gn(p + ".norm2", cv(p + ".conv1", gn(p + ".norm1", x))))
        return (cv(p + ".nin_shortcut", x) if p + ".nin_shortcut.weight" in A else x) + h

    def attn(p, x):
        b, c, hh, ww = x.shape
        h = gn(p + ".norm", x, False)
        q, k, v = (cv(p + "." + n, h).reshape(b, c, hh * ww).transpose(1, 2) for n in "qkv")
        o = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(c), -1) @ v
        return x + cv(p + ".proj_out", o.transpose(1, 2).reshape(b, c, hh, ww))

    h = cv("decoder.conv_in", z / SCALE + SHIFT)
    h = res("decoder.mid.block_2", attn("decoder.mid.attn_1", res("decoder.mid.block_1", h)))
    for i in reversed(range(len(MULT))):
        for j in range(RES + 1):
            h = res(f"decoder.up.{i}.block.{j}", h)
        if i != 0:
            h = cv(f"decoder.up.{i}.upsample.conv", F.interpolate(h, scale_factor=2.0, mode="nearest"))
    return cv("decoder.conv_out", gn("decoder.norm_out", h))


# --- the reference pipeline -------------------------------------------------------
SIZE, STEPS, REDUX_WEIGHT = 64, 2, 0.5
ROWS = SIZE // 16
noise = rng.standard_normal((1, 16, 2 * ROWS, 2 * ROWS)).astype(np.float32)
save("noise", noise)
# A reference picture already 384 x 384, so the loader only rescales its values.
ref = (rng.uniform(0, 255, (SIDE, SIDE, 3))).astype(np.uint8)
Image.fromarray(ref).save(os.path.join(out, "reference.png"))


def f16(ws):
    return [(n, a.astype(np.float16).astype(np.float32)) for n, a in ws]


def fit(ids, n):
    return (list(ids) + [0] * n)[:n]


def schedule(dev):
    ts = [(STEPS - i) / STEPS for i in range(STEPS + 1)]
    if not dev:
        return ts
    e = math.exp(0.65 / 3840 * ROWS * ROWS + (0.5 - 256 * 0.65 / 3840))
    return [e / (1 / t - 1 + e) if t > 0 else 0.0 for t in ts]


def picture_levels(x):
    return np.floor((np.clip(x.numpy(), -1, 1) + 1) * 127.5)


PICTURES = globals().get("PICTURES", ("schnell", "dev", "redux"))
with torch.no_grad():
    txt = t5_forward(T(f16(t5)), fit(unigram[PROMPT], 256))
    y = clip_pooled(T(clip), fit(clip_cases[PROMPT], 77))
    if "redux" in PICTURES:
        pixels = torch.from_numpy(ref.astype(np.float64) / 127.5 - 1).permute(2, 0, 1)[None]
        tokens = REDUX_WEIGHT * redux_tokens(T(sig + red), pixels)
    W = T(fx)
    img0 = torch.from_numpy(noise).double().reshape(1, 16, ROWS, 2, ROWS, 2).permute(0, 2, 4, 1, 3, 5).reshape(
        1, ROWS * ROWS, 64)
    img_ids = torch.zeros(1, ROWS * ROWS, 3, dtype=torch.float64)
    img_ids[0, :, 1] = torch.arange(ROWS).repeat_interleave(ROWS)
    img_ids[0, :, 2] = torch.arange(ROWS).repeat(ROWS)
    for name, dev in (("schnell", False), ("dev", True), ("redux", False)):
        if name not in PICTURES:
            continue
        text = torch.cat((txt, tokens), 1) if name == "redux" else txt
        x = img0
        ts = schedule(dev)
        txt_ids = torch.zeros(1, text.shape[1], 3, dtype=torch.float64)
        g = torch.tensor([4.0], dtype=torch.float64) if dev else None
        for a, b in zip(ts[:-1], ts[1:]):
            x = x + flux(W, x, img_ids, text, txt_ids, torch.tensor([a], dtype=torch.float64), y, g) * (b - a)
        latent = x.reshape(1, ROWS, ROWS, 16, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(1, 16, 2 * ROWS, 2 * ROWS)
        save("picture_" + name, picture_levels(ae_decode(T(ae), latent)))
