"""The image-to-image references on the tiny models folder: the tiny set is
written again by the text-to-image fixture script (same seed, so the same
weights), whose float64 torch models are reused here; this script adds the
autoencoder's encoder, an input picture and the pictures of a reference
image-to-image pipeline from fixed noise for the empty prompt at 64 x 64:
schnell at strength 0.5 and 2 steps, dev (shifted, guidance 4) at the same
strength, and strength 0 (the input through the autoencoder alone).

usage: make_i2i_fixtures.py <out dir> <tokenizer fixtures dir>
"""
import math
import os
import runpy
import sys

import numpy as np
import torch
from PIL import Image

out, tok_dir = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
t2i = os.path.join(here, "..", "..", "generate", "tests", "make_tiny_models.py")
sys.argv = [t2i, out, tok_dir]
G = runpy.run_path(t2i, init_globals={"PICTURES": ()})
F = torch.nn.functional
T, ae, fx, flux, ae_decode = G["T"], G["ae"], G["fx"], G["flux"], G["ae_decode"]
MULT, RES, SCALE, SHIFT = G["MULT"], G["RES"], G["SCALE"], G["SHIFT"]
rng = np.random.default_rng(4920261216)
A = T(ae)


def gn(p, x, silu=True):
    y = F.group_norm(x, 32, A[p + ".weight"], A[p + ".bias"], 1e-6)
    return y * torch.sigmoid(y) if silu else y


def cv(p, x, stride=1, pad=None):
    w = A[p + ".weight"]
    return F.conv2d(x, w, A[p + ".bias"], stride, w.shape[-1] // 2 if pad is None else pad)


def res(p, x):
    h = cv(p + ".conv2", gn(p + ".norm2", cv(p + ".conv1", gn(p + ".norm1", x))))
    return (cv(p + ".nin_shortcut", x) if p + ".nin_shortcut.weight" in A else x) + h


def attn(p, x):
    b, c, hh, ww = x.shape
    h = gn(p + ".norm", x, False)
    q, k, v = (cv(p + "." + n, h).reshape(b, c, hh * ww).transpose(1, 2) for n in "qkv")
    o = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(c), -1) @ v
    return x + cv(p + ".proj_out", o.transpose(1, 2).reshape(b, c, hh, ww))


def ae_encode(x):
    h = cv("encoder.conv_in", x)
    for i in range(len(MULT)):
        for j in range(RES):
            h = res(f"encoder.down.{i}.block.{j}", h)
        if i + 1 < len(MULT):  # pad right and bottom by one, then a stride-2 convolution
            h = cv(f"encoder.down.{i}.downsample.conv", F.pad(h, (0, 1, 0, 1)), 2, 0)
    h = res("encoder.mid.block_2", attn("encoder.mid.attn_1", res("encoder.mid.block_1", h)))
    moments = cv("encoder.conv_out", gn("encoder.norm_out", h))
    return (moments[:, :16] - SHIFT) * SCALE


SIZE, STEPS, STRENGTH = 64, 2, 0.5
ROWS = SIZE // 16
# A smooth picture with some texture, exactly 64 x 64 so the loader only rescales values.
yy, xx = np.mgrid[0:SIZE, 0:SIZE]
base = np.stack([128 + 100 * np.sin(xx / 9.0), 128 + 100 * np.cos(yy / 7.0), (xx + yy) * 2.0], -1)
picture = np.clip(base + rng.uniform(-20, 20, base.shape), 0, 255).astype(np.uint8)
Image.fromarray(picture).save(os.path.join(out, "input.png"))


def schedule(dev, strength):
    if strength <= 0:
        return []
    n = max(int(math.floor(STEPS / np.float64(np.float32(strength)))), STEPS + 1) if strength < 1 else STEPS
    ts = [(n - k) / n for k in range(n - STEPS, n + 1)]
    if not dev:
        return ts
    e = math.exp(0.65 / 3840 * ROWS * ROWS + (0.5 - 256 * 0.65 / 3840))
    return [e / (1 / t - 1 + e) if t > 0 else 0.0 for t in ts]


noise = torch.from_numpy(np.load(os.path.join(out, "noise.npy"))).double()
with torch.no_grad():
    pixels = torch.from_numpy(picture.astype(np.float64) / 127.5 - 1).permute(2, 0, 1)[None]
    z = ae_encode(pixels)
    W = T(fx)
    img_ids = torch.zeros(1, ROWS * ROWS, 3, dtype=torch.float64)
    img_ids[0, :, 1] = torch.arange(ROWS).repeat_interleave(ROWS)
    img_ids[0, :, 2] = torch.arange(ROWS).repeat(ROWS)
    txt, y = G["txt"], G["y"]
    txt_ids = torch.zeros(1, txt.shape[1], 3, dtype=torch.float64)
    for name, dev, strength in (("schnell", False, STRENGTH), ("dev", True, STRENGTH), ("zero", False, 0.0)):
        ts = schedule(dev, strength)
        t0 = ts[0] if ts else 0.0
        lat = z * (1 - t0) + noise * t0
        x = lat.reshape(1, 16, ROWS, 2, ROWS, 2).permute(0, 2, 4, 1, 3, 5).reshape(1, ROWS * ROWS, 64)
        g = torch.tensor([4.0], dtype=torch.float64) if dev else None
        for a, b in zip(ts[:-1], ts[1:]):
            x = x + flux(W, x, img_ids, txt, txt_ids, torch.tensor([a], dtype=torch.float64), y, g) * (b - a)
        latent = x.reshape(1, ROWS, ROWS, 16, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(1, 16, 2 * ROWS, 2 * ROWS)
        G["save"]("i2i_" + name, G["picture_levels"](ae_decode(A, latent)))
