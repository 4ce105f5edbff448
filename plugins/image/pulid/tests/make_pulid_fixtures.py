"""Writes the identity chain's test fixtures into the folder given as argv[1].

Checkpoints come from torch.save (zip format) at a tiny vision-tower geometry
(24 blocks of width 64, 16 heads of 4, a 28-pixel input of 2 x 2 patches),
with references computed by the plain torch model below; broken archives and
hostile pickles are written by hand. Shares no code with the C++ side.
"""
import collections
import io
import os
import pickle
import sys
import zipfile

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tensor", "testing"))
import safetensors_writer  # noqa: E402

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
torch.manual_seed(7)

W, HEADS, FF, PATCH, SIDE, EMBED = 64, 16, 96, 14, 28, 48
N_PATCH = (SIDE // PATCH) ** 2
DH = W // HEADS


def save_npy(name, t):
    np.save(os.path.join(OUT, name + ".npy"), t.detach().double().numpy().astype(np.float32))


def rnd(*shape, s=0.3):
    return torch.randn(*shape) * s


def eva_weights(blocks=24):
    d = collections.OrderedDict()
    d["visual.patch_embed.proj.weight"] = rnd(W, 3, PATCH, PATCH, s=0.05)
    d["visual.patch_embed.proj.bias"] = rnd(W)
    d["visual.cls_token"] = rnd(1, 1, W)
    d["visual.pos_embed"] = rnd(1, N_PATCH + 1, W)
    for i in range(blocks):
        p = f"visual.blocks.{i}."
        for n in ("norm1", "norm2", "attn.inner_attn_ln"):
            d[p + n + ".weight"] = 1 + rnd(W, s=0.1)
            d[p + n + ".bias"] = rnd(W, s=0.1)
        for n in ("q_proj", "k_proj", "v_proj"):
            d[p + "attn." + n + ".weight"] = rnd(W, W, s=0.15)
        d[p + "attn.q_bias"] = rnd(W)
        d[p + "attn.v_bias"] = rnd(W)
        d[p + "attn.proj.weight"] = rnd(W, W, s=0.1)
        d[p + "attn.proj.bias"] = rnd(W, s=0.1)
        d[p + "mlp.w1.weight"] = rnd(FF, W, s=0.15)
        d[p + "mlp.w1.bias"] = rnd(FF, s=0.1)
        d[p + "mlp.w2.weight"] = rnd(FF, W, s=0.15)
        d[p + "mlp.w2.bias"] = rnd(FF, s=0.1)
        d[p + "mlp.ffn_ln.weight"] = 1 + rnd(FF, s=0.1)
        d[p + "mlp.ffn_ln.bias"] = rnd(FF, s=0.1)
        d[p + "mlp.w3.weight"] = rnd(W, FF, s=0.1)
        d[p + "mlp.w3.bias"] = rnd(W, s=0.1)
        ang = torch.rand(N_PATCH, DH) * 6.28
        d[p + "attn.rope.freqs_cos"] = torch.cos(ang)
        d[p + "attn.rope.freqs_sin"] = torch.sin(ang)
    d["visual.norm.weight"] = 1 + rnd(W, s=0.1)
    d["visual.norm.bias"] = rnd(W, s=0.1)
    d["visual.head.weight"] = rnd(EMBED, W, s=0.1)
    d["visual.head.bias"] = rnd(EMBED, s=0.1)
    return d


def rope(t, cos, sin):
    if t.shape[2] == 1:
        return t
    cls, rest = t[:, :, :1], t[:, :, 1:]
    pairs = rest.reshape(*rest.shape[:-1], -1, 2)
    rot = torch.stack((-pairs[..., 1], pairs[..., 0]), -1).reshape(rest.shape)
    return torch.cat([cls, rest * cos + rot * sin], 2)


def eva_block(d, p, x):
    def ln(t, n):
        return F.layer_norm(t, (t.shape[-1],), d[p + n + ".weight"], d[p + n + ".bias"], 1e-6)

    h = ln(x, "norm1")
    b, n, c = h.shape
    q = F.linear(h, d[p + "attn.q_proj.weight"], d[p + "attn.q_bias"])
    k = F.linear(h, d[p + "attn.k_proj.weight"])
    v = F.linear(h, d[p + "attn.v_proj.weight"], d[p + "attn.v_bias"])
    q, k, v = [t.reshape(b, n, HEADS, c // HEADS).transpose(1, 2) for t in (q, k, v)]
    cos, sin = d[p + "attn.rope.freqs_cos"], d[p + "attn.rope.freqs_sin"]
    q, k = rope(q, cos, sin), rope(k, cos, sin)
    a = torch.softmax((q @ k.transpose(-2, -1)) * (c // HEADS) ** -0.5, -1)
    o = (a @ v).transpose(1, 2).reshape(b, n, c)
    o = F.linear(ln(o, "attn.inner_attn_ln"), d[p + "attn.proj.weight"], d[p + "attn.proj.bias"])
    x = x + o
    h = ln(x, "norm2")
    g = F.gelu(F.linear(h, d[p + "mlp.w1.weight"], d[p + "mlp.w1.bias"]), approximate="tanh")
    g = g * F.linear(h, d[p + "mlp.w2.weight"], d[p + "mlp.w2.bias"])
    g = F.linear(ln(g, "mlp.ffn_ln"), d[p + "mlp.w3.weight"], d[p + "mlp.w3.bias"])
    return x + g


def eva_forward(d, x):
    x = F.conv2d(x, d["visual.patch_embed.proj.weight"], d["visual.patch_embed.proj.bias"], stride=PATCH)
    x = x.flatten(2).transpose(1, 2)
    x = torch.cat([d["visual.cls_token"], x], 1) + d["visual.pos_embed"]
    hidden = []
    for i in range(24):
        if i in (4, 8, 12, 16, 20):
            hidden.append(x)
        x = eva_block(d, f"visual.blocks.{i}.", x)
    x = F.layer_norm(x, (W,), d["visual.norm.weight"], d["visual.norm.bias"], 1e-6)
    return F.linear(x[:, 0], d["visual.head.weight"], d["visual.head.bias"]), hidden


def write_eva():
    d = eva_weights(30)
    d30 = collections.OrderedDict(d)
    for k in [k for k in d if k.startswith("visual.blocks.") and int(k.split(".")[2]) >= 24]:
        del d[k]
    extra = collections.OrderedDict()
    extra["text.token_embedding.weight"] = rnd(10, 8)
    extra["logit_scale"] = torch.tensor(4.6)
    extra["visual"] = rnd(3)  # no dot: not a vision-tower key
    full = collections.OrderedDict(list(extra.items()) + list(d.items()))
    torch.save(full, os.path.join(OUT, "eva_f32.pt"))
    torch.save(collections.OrderedDict((k, v.half()) for k, v in full.items()), os.path.join(OUT, "eva_f16.pt"))
    torch.save(d30, os.path.join(OUT, "eva_30.pt"))
    missing = collections.OrderedDict(d)
    del missing["visual.blocks.23.attn.rope.freqs_sin"]
    torch.save(missing, os.path.join(OUT, "eva_missing_sin.pt"))

    x = torch.randn(1, 3, SIDE, SIDE)
    save_npy("eva_x", x)
    with torch.no_grad():
        emb, hidden = eva_forward(d, x)
        save_npy("eva_emb", emb)
        for i, h in enumerate(hidden):
            save_npy(f"eva_hidden{i}", h)
        d16 = {k: v.half().float() for k, v in d.items()}
        save_npy("eva_emb_f16", eva_forward(d16, x)[0])


# ---- checkpoint reader fixtures ------------------------------------------------

class Marker:
    """A storage written through a persistent id of the caller's choosing."""

    def __init__(self, key, numel, type_name="FloatStorage"):
        self.key, self.numel, self.type_name = key, numel, type_name


class FakeTensor:
    def __init__(self, storage, offset, size, stride):
        self.args = (storage, offset, size, stride, False, collections.OrderedDict())

    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2, self.args)


class Writer(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, Marker):
            return ("storage", getattr(torch, obj.type_name), obj.key, "cpu", obj.numel)
        return None


def write_archive(name, pkl, storages, compress=False):
    with zipfile.ZipFile(os.path.join(OUT, name), "w") as z:
        method = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
        z.writestr(zipfile.ZipInfo("arc/data.pkl"), pkl, compress_type=method)
        for key, data in storages.items():
            z.writestr(zipfile.ZipInfo("arc/data/" + key), data)


def hand_pickle(obj):
    buf = io.BytesIO()
    Writer(buf, protocol=2).dump(obj)
    return buf.getvalue()


def write_reader_fixtures():
    # Views: a transposed matrix, two tensors sharing one storage at offsets,
    # F16, BF16 and an integer tensor that a float reader refuses.
    base = torch.arange(12, dtype=torch.float32).reshape(3, 4)
    shared = torch.arange(10, dtype=torch.float32)
    d = collections.OrderedDict()
    d["t"] = base.t()
    d["lo"] = shared[2:5]
    d["hi"] = shared[6:]
    d["half"] = torch.tensor([0.5, -2.0, 65504.0], dtype=torch.float16)
    d["bf"] = torch.tensor([1.0, -0.15625, 3e38], dtype=torch.bfloat16)
    d["ids"] = torch.tensor([1, 2, 3], dtype=torch.int64)
    torch.save(d, os.path.join(OUT, "views.pt"))

    f16 = np.arange(4, dtype="<f4").tobytes()
    ok = FakeTensor(Marker("0", 4), 0, (2, 2), (2, 1))
    write_archive("hand_ok.pt", hand_pickle(collections.OrderedDict([("w", ok)])), {"0": f16})
    write_archive("past_view.pt", hand_pickle({"w": FakeTensor(Marker("0", 4), 1, (2, 2), (2, 1))}), {"0": f16})
    write_archive("past_storage.pt", hand_pickle({"w": FakeTensor(Marker("0", 400), 0, (4,), (1,))}), {"0": f16})
    write_archive("expanded.pt", hand_pickle({"w": FakeTensor(Marker("0", 4), 0, (1 << 30, 4), (0, 1))}), {"0": f16})
    write_archive("no_storage.pt", hand_pickle({"w": FakeTensor(Marker("9", 4), 0, (4,), (1,))}), {"0": f16})
    write_archive("not_dict.pt", hand_pickle([1, 2]), {})
    write_archive("compressed.pt", hand_pickle({"w": ok}), {"0": f16}, compress=True)
    # A pickle that would run a shell command if it were loaded with pickle.
    write_archive("system.pt", b"\x80\x02cposix\nsystem\nq\x00X\x04\x00\x00\x00echoq\x01\x85q\x02Rq\x03.", {})
    write_archive("builtins.pt", b"\x80\x02cbuiltins\neval\nq\x00.", {})
    write_archive("truncated_pickle.pt", hand_pickle({"w": ok})[:-7], {"0": f16})
    with open(os.path.join(OUT, "eva_f32.pt"), "rb") as f:
        whole = f.read()
    with open(os.path.join(OUT, "cut.pt"), "wb") as f:
        f.write(whole[: len(whole) // 2])
    with open(os.path.join(OUT, "garbage.pt"), "wb") as f:
        f.write(bytes(range(256)) * 4)


# ---- identity encoder and cross-attention ---------------------------------------

IW, IHEADS, IDH, IFF, QUERIES, ID_TOKENS, ID_WIDTH, IOUT = 64, 16, 4, 256, 32, 5, 64, 32
CQ, CKV, CHEADS, CDH = 48, 32, 16, 2


def ln5(t, w, b):
    return F.layer_norm(t, (t.shape[-1],), w, b, 1e-5)


def heads_of(x, h):
    b, n, _ = x.shape
    return x.view(b, n, h, -1).transpose(1, 2)


def attend(q, k, v, dh):
    scale = 1 / (dh ** 0.25)
    w = torch.softmax((q * scale) @ (k * scale).transpose(-2, -1), -1)
    return w @ v


def perceiver(d, p, x, latents, heads, dh):
    x = ln5(x, d[p + "norm1.weight"], d[p + "norm1.bias"])
    latents = ln5(latents, d[p + "norm2.weight"], d[p + "norm2.bias"])
    b, n, _ = latents.shape
    q = latents @ d[p + "to_q.weight"].T
    k, v = (torch.cat((x, latents), -2) @ d[p + "to_kv.weight"].T).chunk(2, -1)
    out = attend(heads_of(q, heads), heads_of(k, heads), heads_of(v, heads), dh)
    return out.permute(0, 2, 1, 3).reshape(b, n, -1) @ d[p + "to_out.weight"].T


def cross(d, p, idt, img, heads=CHEADS, dh=CDH):
    idt = ln5(idt, d[p + "norm1.weight"], d[p + "norm1.bias"])
    img = ln5(img, d[p + "norm2.weight"], d[p + "norm2.bias"])
    b, n, _ = img.shape
    q = img @ d[p + "to_q.weight"].T
    k, v = (idt @ d[p + "to_kv.weight"].T).chunk(2, -1)
    out = attend(heads_of(q, heads), heads_of(k, heads), heads_of(v, heads), dh)
    return out.permute(0, 2, 1, 3).reshape(b, n, -1) @ d[p + "to_out.weight"].T


def mapping(d, p, x):
    x = F.linear(x, d[p + "0.weight"], d[p + "0.bias"])
    x = F.leaky_relu(ln5(x, d[p + "1.weight"], d[p + "1.bias"]), 0.01)
    x = F.linear(x, d[p + "3.weight"], d[p + "3.bias"])
    x = F.leaky_relu(ln5(x, d[p + "4.weight"], d[p + "4.bias"]), 0.01)
    return F.linear(x, d[p + "6.weight"], d[p + "6.bias"])


def idformer(d, idv, hidden, p="pulid_encoder."):
    lat = d[p + "latents"]
    x = mapping(d, p + "id_embedding_mapping.", idv).reshape(1, ID_TOKENS, IW)
    lat = torch.cat((lat, x), 1)
    for i in range(5):
        ctx = torch.cat((x, mapping(d, p + f"mapping_{i}.", hidden[i])), 1)
        for k in (2 * i, 2 * i + 1):
            q = p + f"layers.{k}."
            lat = perceiver(d, q + "0.", ctx, lat, IHEADS, IDH) + lat
            f = ln5(lat, d[q + "1.0.weight"], d[q + "1.0.bias"])
            f = F.gelu(f @ d[q + "1.1.weight"].T, approximate="tanh") @ d[q + "1.3.weight"].T
            lat = f + lat
    return lat[:, :QUERIES] @ d[p + "proj_out"]


def pulid_weights():
    d = collections.OrderedDict()
    p = "pulid_encoder."
    d[p + "latents"] = rnd(1, QUERIES, IW, s=1.0)
    d[p + "proj_out"] = rnd(IW, IOUT, s=0.1)

    def norm(name, n):
        d[name + ".weight"] = 1 + rnd(n, s=0.1)
        d[name + ".bias"] = rnd(n, s=0.1)

    def perc(q, query, kv, inner, s=0.15):
        norm(q + "norm1", kv)
        norm(q + "norm2", query)
        d[q + "to_q.weight"] = rnd(inner, query, s=s)
        d[q + "to_kv.weight"] = rnd(2 * inner, kv, s=s)
        d[q + "to_out.weight"] = rnd(query, inner, s=0.1)

    for k in range(10):
        q = p + f"layers.{k}."
        perc(q + "0.", IW, IW, IW)
        norm(q + "1.0", IW)
        d[q + "1.1.weight"] = rnd(IFF, IW, s=0.1)
        d[q + "1.3.weight"] = rnd(IW, IFF, s=0.05)

    def mlp(q, n_in, n_out):
        d[q + "0.weight"] = rnd(IW, n_in, s=0.2)
        d[q + "0.bias"] = rnd(IW, s=0.1)
        norm(q + "1", IW)
        d[q + "3.weight"] = rnd(IW, IW, s=0.1)
        d[q + "3.bias"] = rnd(IW, s=0.1)
        norm(q + "4", IW)
        d[q + "6.weight"] = rnd(n_out, IW, s=0.1)
        d[q + "6.bias"] = rnd(n_out, s=0.1)

    for i in range(5):
        mlp(p + f"mapping_{i}.", IW, IW)
    mlp(p + "id_embedding_mapping.", ID_WIDTH, ID_TOKENS * IW)
    for i in range(20):
        perc(f"pulid_ca.{i}.", CQ, CKV, CHEADS * CDH, s=0.3)
    d["pulid_ca.19.to_out.weight"] = torch.zeros(CQ, CHEADS * CDH)
    return d


pulid_weights_saved = {}


def write_pulid():
    d = pulid_weights()
    pulid_weights_saved.update(d)
    safetensors_writer.write(os.path.join(OUT, "pulid_f32.safetensors"),
                             [(k, "F32", v.numpy()) for k, v in d.items()])
    safetensors_writer.write(os.path.join(OUT, "pulid_bf16.safetensors"),
                             [(k, "BF16", v.numpy()) for k, v in d.items()])
    idv = torch.randn(1, ID_WIDTH)
    hidden = [torch.randn(1, 7, IW) for _ in range(5)]
    save_npy("id_vector", idv)
    for i, h in enumerate(hidden):
        save_npy(f"id_hidden{i}", h)
    idt = torch.randn(1, 3, CKV)
    img = torch.randn(1, 10, CQ)
    save_npy("ca_id", idt)
    save_npy("ca_img", img)
    with torch.no_grad():
        save_npy("idformer_out", idformer(d, idv, hidden))
        swapped = torch.cat((idv[:, 16:], idv[:, :16]), 1)
        save_npy("idformer_swapped", idformer(d, swapped, hidden))
        save_npy("ca_out", cross(d, "pulid_ca.0.", idt, img))
        db = {k: torch.from_numpy(safetensors_writer.bf16_values(v.numpy())) for k, v in d.items()}
        save_npy("ca_out_bf16", cross(db, "pulid_ca.0.", idt.bfloat16().float(), img.bfloat16().float()))


# ---- face models -------------------------------------------------------------------

import shutil  # noqa: E402

import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

ARCFACE = np.array([[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366],
                    [41.5493, 92.3655], [70.7299, 92.2041]], dtype=np.float64)
KPS_OFFSETS = np.array([[-1, -0.8], [1, -0.8], [0, 0.2], [-0.8, 1.2], [0.8, 1.2]], dtype=np.float32)


def save_onnx(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def scrfd(path, faces):
    """Nine constant outputs (plus 0 times the input) placing `faces`:
    (stride index, row, col, anchor, score, distance in strides)."""
    outs = []
    for kind, per in (("score", 1), ("bbox", 4), ("kps", 10)):
        for i, stride in enumerate((8, 16, 32)):
            n = 640 // stride
            a = np.zeros((2 * n * n, per), dtype=np.float32)
            for (si, row, col, anchor, score, dist) in faces:
                if si != i:
                    continue
                k = (row * n + col) * 2 + anchor
                a[k] = score if kind == "score" else (dist if kind == "bbox" else KPS_OFFSETS.reshape(-1))
            outs.append((f"{kind}_{stride}", a))
    nodes = [helper.make_node("ReduceSum", ["input.1"], ["sum"], keepdims=0),
             helper.make_node("Mul", ["sum", "zero"], ["z"])]
    inits = [numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")]
    for name, a in outs:
        inits.append(numpy_helper.from_array(a, name + "_c"))
        nodes.append(helper.make_node("Add", [name + "_c", "z"], [name]))
    graph = helper.make_graph(
        nodes, "scrfd", [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, list(a.shape)) for name, a in outs], inits)
    save_onnx(graph, path)


def arcface(path, weight, w_gemm, b_gemm):
    nodes = [helper.make_node("Conv", ["data", "w"], ["c"], strides=[16, 16], kernel_shape=[16, 16]),
             helper.make_node("Flatten", ["c"], ["f"]),
             helper.make_node("Gemm", ["f", "g", "gb"], ["fc1"])]
    inits = [numpy_helper.from_array(weight, "w"), numpy_helper.from_array(w_gemm, "g"),
             numpy_helper.from_array(b_gemm, "gb")]
    graph = helper.make_graph(nodes, "arcface", [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
                              [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, w_gemm.shape[1]])], inits)
    save_onnx(graph, path)


def similarity(src, dst):
    rows, rhs = [], []
    for (x, y), (X, Y) in zip(src, dst):
        rows += [[x, y, 1, 0], [y, -x, 0, 1]]
        rhs += [X, Y]
    a, b, tx, ty = np.linalg.lstsq(np.array(rows), np.array(rhs), rcond=None)[0]
    return np.array([[a, b, tx], [-b, a, ty]])


def warp(img, m, w, h):
    a, b, tx, ty = (np.float64(np.float32(v)) for v in (m[0, 0], m[0, 1], m[0, 2], m[1, 2]))
    H, W = img.shape[:2]
    den = a * a + b * b
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    sx = ((a * (x - tx) - b * (y - ty)) / den).astype(np.float32)
    sy = ((b * (x - tx) + a * (y - ty)) / den).astype(np.float32)
    x0, y0 = np.floor(sx).astype(np.int64), np.floor(sy).astype(np.int64)
    fx, fy = sx - x0.astype(np.float32), sy - y0.astype(np.float32)
    acc = np.zeros((h, w, 3), dtype=np.float32)
    for dx, dy, wt in ((0, 0, (1 - fx) * (1 - fy)), (1, 0, fx * (1 - fy)), (0, 1, (1 - fx) * fy), (1, 1, fx * fy)):
        nx, ny = x0 + dx, y0 + dy
        inside = (nx >= 0) & (nx < W) & (ny >= 0) & (ny < H)
        px = img[np.clip(ny, 0, H - 1), np.clip(nx, 0, W - 1)].astype(np.float32)
        acc += np.where(inside[..., None], wt[..., None] * px, np.float32(0))
    return np.clip(acc, 0, 255).astype(np.uint8)


def write_faces():
    rng = np.random.default_rng(3)
    # A 320 x 240 photograph (scale 2): a small face of score 0.9 and a larger
    # one of score 0.6, which is the one returned.
    photo = rng.integers(0, 256, (240, 320, 3)).astype(np.uint8)
    np.save(os.path.join(OUT, "face_photo.npy"), photo.astype(np.float32))
    big = (2, 8, 8, 1, 0.6, 3.0)
    folder = os.path.join(OUT, "models", "shared", "pulid")
    face_dir = os.path.join(folder, "antelopev2")
    os.makedirs(face_dir, exist_ok=True)
    scrfd(os.path.join(face_dir, "scrfd_10g_bnkps.onnx"), [(0, 10, 10, 0, 0.9, 5.0), big])
    weight = (rng.standard_normal((4, 3, 16, 16)) * 0.05).astype(np.float32)
    w_gemm = (rng.standard_normal((196, 16)) * 0.1).astype(np.float32)
    b_gemm = (rng.standard_normal(16) * 0.1).astype(np.float32)
    arcface(os.path.join(face_dir, "glintr100.onnx"), weight, w_gemm, b_gemm)
    shutil.copy(os.path.join(OUT, "eva_f32.pt"), os.path.join(folder, "EVA02_CLIP_L_336_psz14_s6B.pt"))
    shutil.copy(os.path.join(OUT, "pulid_f32.safetensors"), os.path.join(folder, "pulid_flux_v0.9.1.safetensors"))
    # The same set with a detector that finds nothing.
    empty = os.path.join(OUT, "models_noface", "shared", "pulid")
    shutil.copytree(folder, empty, dirs_exist_ok=True)
    scrfd(os.path.join(empty, "antelopev2", "scrfd_10g_bnkps.onnx"), [(0, 10, 10, 0, 0.49, 5.0)])

    centre = np.array([(8 + 0.5) * 32, (8 + 0.5) * 32])
    kps = ((centre + KPS_OFFSETS * 32) / 2).astype(np.float32)
    np.save(os.path.join(OUT, "face_kps.npy"), kps)
    m = similarity(kps.astype(np.float64), ARCFACE)
    np.save(os.path.join(OUT, "face_similarity.npy"), m.astype(np.float32))
    crop = warp(photo, m.astype(np.float32), 112, 112)
    np.save(os.path.join(OUT, "face_crop.npy"), crop.astype(np.float32))
    x = crop.astype(np.float32).transpose(2, 0, 1) / 127.5 - 1
    patches = x.reshape(3, 7, 16, 7, 16)
    conv = np.einsum("chpwq,ocpq->ohw", patches, weight)
    emb = conv.reshape(-1) @ w_gemm + b_gemm
    emb = (emb / np.linalg.norm(emb)).astype(np.float32)
    np.save(os.path.join(OUT, "face_embedding.npy"), emb)

    # The whole chain: the 512 crop, resized by PIL's triangle filter to the
    # tower's input, the unit class embedding after the face embedding.
    from PIL import Image
    t512 = np.array([[192, 240], [319, 240], [257, 371], [192, 470], [319, 470]], dtype=np.float64)
    crop512 = warp(photo, similarity(kps.astype(np.float64), t512).astype(np.float32), 512, 512)
    small = np.asarray(Image.fromarray(crop512).resize((SIDE, SIDE), Image.BILINEAR)).astype(np.float32) / 255
    mean, std = np.array([0.48145467, 0.4578275, 0.40821072]), np.array([0.26862955, 0.2613026, 0.2757771])
    x = torch.from_numpy(((small - mean) / std).astype(np.float32).transpose(2, 0, 1)[None].copy())
    d = {k: v for k, v in torch.load(os.path.join(OUT, "eva_f32.pt")).items()}
    p = {k: v for k, v in pulid_weights_saved.items()}
    with torch.no_grad():
        cls, hidden = eva_forward(d, x)
        cls = cls / cls.norm(dim=1, keepdim=True).clamp(min=1e-12)
        idv = torch.cat((torch.from_numpy(emb)[None], cls), 1)
        save_npy("pulid_tokens", idformer(p, idv, hidden))


write_eva()
write_reader_fixtures()
write_pulid()
write_faces()
