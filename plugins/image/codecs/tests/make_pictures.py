"""Pictures for the codec and resampler tests, written with PIL, and PIL's own
decodes and resizes of them as raw RGB bytes (<name>.rgb) for reference.
Usage: make_pictures.py <out folder>"""
import os
import shutil
import sys

import numpy as np
from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(7)


def raw(name, img):
    with open(os.path.join(out, name + ".rgb"), "wb") as f:
        f.write(np.asarray(img.convert("RGB"), dtype=np.uint8).tobytes())


# A smooth picture with some detail: gradients plus a little noise.
h, w = 61, 97
y, x = np.mgrid[0:h, 0:w]
grad = np.stack([x * 255 // (w - 1), y * 255 // (h - 1), (x + y) % 256], axis=-1)
grad = np.clip(grad + rng.integers(-20, 21, grad.shape), 0, 255).astype(np.uint8)
src = Image.fromarray(grad, "RGB")
raw("grad", src)
for ext, kw in [("png", {}), ("bmp", {}), ("tga", {}), ("tiff", {}), ("webp", {"lossless": True})]:
    src.save(os.path.join(out, "grad." + ext), **kw)
src.save(os.path.join(out, "grad.jpg"), quality=95)
raw("grad_jpg", Image.open(os.path.join(out, "grad.jpg")))
shutil.copy(os.path.join(out, "grad.jpg"), os.path.join(out, "grad_jpeg"))
src.convert("P", palette=Image.ADAPTIVE, colors=64).save(os.path.join(out, "grad.gif"))
raw("grad_gif", Image.open(os.path.join(out, "grad.gif")))

# Transparency: the stored colours of transparent pixels must survive.
rgba = np.zeros((4, 4, 4), dtype=np.uint8)
rgba[..., 0], rgba[..., 1], rgba[..., 2], rgba[..., 3] = 10, 20, 30, 0
rgba[0, 0] = (200, 100, 50, 255)
Image.fromarray(rgba, "RGBA").save(os.path.join(out, "alpha.png"))

# PIL's resizes, the reference of ours: down and up, both kernels.
photo = Image.fromarray(np.clip(
    np.stack([np.sin(x / 5.0) * 100 + 128, np.cos(y / 3.0) * 100 + 128, (x * y) % 256], -1)
    + rng.integers(-30, 31, (h, w, 3)), 0, 255).astype(np.uint8), "RGB")
photo.save(os.path.join(out, "photo.png"))
for tag, filt in [("lanczos", Image.LANCZOS), ("triangle", Image.BILINEAR)]:
    for size in [(40, 25), (97, 30), (211, 143)]:
        raw("photo_%s_%dx%d" % (tag, *size), photo.resize(size, filt))

# Reference pictures of one colour, for the canvas placement.
for size in [(1000, 500), (500, 1000), (383, 384), (100, 50), (1000, 1000)]:
    Image.new("RGB", size, (200, 30, 60)).save(os.path.join(out, "solid_%dx%d.png" % size))
