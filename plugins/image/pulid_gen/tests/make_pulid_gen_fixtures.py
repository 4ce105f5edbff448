"""The face-locked text-to-image references: the tiny models folder of the
text-to-image fixture script (written again here, same seed, so the same
weights; its float64 torch models are reused), with the identity chain's tiny
PuLID folder beside it whose cross-attention modules are redrawn at the tiny
transformer's hidden width (the identity encoder's weights stay, so the
chain's reference tokens of its photograph hold). An independent reference
pipeline, fed those tokens and fixed noise, writes the pictures for the empty
prompt at 64 x 64 in 2 steps: schnell (no guidance) and dev (guidance 4,
shifted schedule) at identity weight 0.8.

usage: make_pulid_gen_fixtures.py <out dir> <tokenizer fixtures dir> <identity chain fixtures dir>
"""
import json
import math
import os
import runpy
import shutil
import struct
import sys

import numpy as np
import torch

out, tok_dir, chain = sys.argv[1], sys.argv[2], sys.argv[3]
here = os.path.dirname(os.path.abspath(__file__))
t2i = os.path.join(here, "..", "..", "generate", "tests", "make_tiny_models.py")
sys.argv = [t2i, out, tok_dir]
G = runpy.run_path(t2i, init_globals={"PICTURES": ("schnell", "dev")})
st = sys.modules["safetensors_writer"]
F = torch.nn.functional
T, fx, ae, ae_decode = G["T"], G["fx"], G["ae"], G["ae_decode"]
HID, DEPTH, SINGLE = G["HID"], G["DEPTH"], G["SINGLE"]
rng = np.random.default_rng(4920261217)


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    outs = []
    for name, e in header.items():
        if name == "__metadata__":
            continue
        assert e["dtype"] == "F32"
        a, b = e["data_offsets"]
        outs.append((name, np.frombuffer(data[a:b], dtype=np.float32).reshape(e["shape"])))
    return outs


# The PuLID folder: vision tower, face models and identity encoder as the chain's fixtures have them.
src = os.path.join(chain, "models", "shared", "pulid")
dst = os.path.join(out, "models", "shared", "pulid")
shutil.copytree(src, dst, dirs_exist_ok=True)
KV, HEADS, DH = 32, 16, 2  # the identity tokens' width and the modules' heads
INNER = HEADS * DH
weights = [(n, a) for n, a in read_safetensors(os.path.join(src, "pulid_flux_v0.9.1.safetensors"))
           if not n.startswith("pulid_ca.")]
for i in range(20):
    p = f"pulid_ca.{i}."
    weights += [(p + "norm1.weight", 1 + 0.1 * rng.standard_normal(KV)), (p + "norm1.bias", 0.1 * rng.standard_normal(KV)),
                (p + "norm2.weight", 1 + 0.1 * rng.standard_normal(HID)), (p + "norm2.bias", 0.1 * rng.standard_normal(HID)),
                (p + "to_q.weight", 0.3 * rng.standard_normal((INNER, HID))),
                (p + "to_kv.weight", 0.3 * rng.standard_normal((2 * INNER, KV))),
                (p + "to_out.weight", 0.3 * rng.standard_normal((HID, INNER)))]
weights = [(n, np.asarray(a, dtype=np.float32)) for n, a in weights]
st.write(os.path.join(dst, "pulid_flux_v0.9.1.safetensors"), [(n, "F32", a) for n, a in weights])
shutil.copyfile(os.path.join(chain, "pulid_tokens.npy"), os.path.join(out, "pulid_tokens.npy"))
shutil.copyfile(os.path.join(chain, "face_photo.npy"), os.path.join(out, "face_photo.npy"))
CA = T([(n, a) for n, a in weights if n.startswith("pulid_ca.")])


def ln5(t, w, b):
    return F.layer_norm(t, (t.shape[-1],), w, b, 1e-5)


def cross(k, idt, img):
    p = f"pulid_ca.{k}."
    idt = ln5(idt, CA[p + "norm1.weight"], CA[p + "norm1.bias"])
    img = ln5(img, CA[p + "norm2.weight"], CA[p + "norm2.bias"])
    b, n, _ = img.shape
    q = (img @ CA[p + "to_q.weight"].T).view(b, n, HEADS, DH).transpose(1, 2)
    kk, v = (idt @ CA[p + "to_kv.weight"].T).chunk(2, -1)
    kk, v = (t.view(b, -1, HEADS, DH).transpose(1, 2) for t in (kk, v))
    s = 1 / DH ** 0.25
    o = torch.softmax((q * s) @ (kk * s).transpose(-2, -1), -1) @ v
    return o.permute(0, 2, 1, 3).reshape(b, n, INNER) @ CA[p + "to_out.weight"].T


lin, embedder, ts_emb, rope = G["lin"], G["embedder"], G["timestep_embedding"], G["rope"]
layer_norm, AXES = G["layer_norm"], G["AXES"]


def flux_id(W, img, img_ids, txt, txt_ids, t, y, guidance, idt, weight):
    img = lin(W, "img_in", img)
    v = embedder(W, "time_in", ts_emb(t))
    if guidance is not None:
        v = v + embedder(W, "guidance_in", ts_emb(guidance))
    v = v + embedder(W, "vector_in", y)
    txt = lin(W, "txt_in", txt)
    ids = torch.cat((txt_ids, img_ids), dim=1)
    pe = torch.cat([rope(ids[..., i], AXES[i]) for i in range(3)], dim=-3).unsqueeze(1)
    k = 0
    for i in range(DEPTH):
        img, txt = G["double_block"](W, i, img, txt, v, pe)
        if i % 2 == 0:
            img = img + weight * cross(k, idt, img)
            k += 1
    n = txt.shape[1]
    x = torch.cat((txt, img), dim=1)
    for i in range(SINGLE):
        x = G["single_block"](W, i, x, v, pe)
        if i % 4 == 0:
            x = torch.cat((x[:, :n], x[:, n:] + weight * cross(k, idt, x[:, n:])), dim=1)
            k += 1
    shift, sc = lin(W, "final_layer.adaLN_modulation.1", F.silu(v)).chunk(2, dim=1)
    return lin(W, "final_layer.linear", (1 + sc[:, None, :]) * layer_norm(x[:, n:]) + shift[:, None, :])


ROWS, STEPS = G["ROWS"], G["STEPS"]
with torch.no_grad():
    idt = torch.from_numpy(np.load(os.path.join(out, "pulid_tokens.npy"))).double()
    W = T(fx)
    noise = torch.from_numpy(np.load(os.path.join(out, "noise.npy"))).double()
    img0 = noise.reshape(1, 16, ROWS, 2, ROWS, 2).permute(0, 2, 4, 1, 3, 5).reshape(1, ROWS * ROWS, 64)
    img_ids = torch.zeros(1, ROWS * ROWS, 3, dtype=torch.float64)
    img_ids[0, :, 1] = torch.arange(ROWS).repeat_interleave(ROWS)
    img_ids[0, :, 2] = torch.arange(ROWS).repeat(ROWS)
    txt, y = G["txt"], G["y"]
    txt_ids = torch.zeros(1, txt.shape[1], 3, dtype=torch.float64)
    for name, dev in (("schnell", False), ("dev", True)):
        x = img0
        ts = G["schedule"](dev)
        g = torch.tensor([4.0], dtype=torch.float64) if dev else None
        for a, b in zip(ts[:-1], ts[1:]):
            x = x + flux_id(W, x, img_ids, txt, txt_ids, torch.tensor([a], dtype=torch.float64), y, g, idt, 0.8) * (b - a)
        latent = x.reshape(1, ROWS, ROWS, 16, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(1, 16, 2 * ROWS, 2 * ROWS)
        G["save"]("pulid_" + name, G["picture_levels"](ae_decode(T(ae), latent)))
