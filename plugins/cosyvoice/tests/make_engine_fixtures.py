"""Writes tiny engine model folders for the initialisation tests.

full/: the three weight files, all eight ONNX files (one small MatMul graph
under each real name) and a BPE tokenizer.json; f16_bias/: llm_extra with an
F16 llm_decoder.bias; many_names/: full/ with an llm.safetensors of twelve
other tensors.
hift/: a vocoder with the real inputs (a stride-120 ConvTranspose of kernel
121 per output, so 120F + 1 frames come out), one with a single output, and
numpy's magnitude and phase for a 3-frame mel. wav/: 8, 16, 24 and 32-bit
integer and 32-bit float files of the extreme values with numpy's scaled
values, a stereo file, and headers with rate 0 and with 0 channels.
cfm/: an estimator that is a fixed linear mix of its six inputs, with the
solver's inputs, its noise and numpy's result of the ten steps. frontend/:
the five feature models (fbank as a 160-sample projection, CAM++ as a mean
of magnitudes and a projection, the log-mel as a stride-160 Conv1d, the
speech tokenizer as a stride-4 Conv1d, ArgMax and a cast to int32, the
24 kHz mel as a stride-480 Conv1d), recordings of 0.4, 2, 10 and 40 s and of
480000 and 480001 samples, and numpy's features of them. pipeline/: a
model folder for whole and streamed synthesis: a one-layer Qwen2 at the real
width whose head is all bias (the end logit 10 above the rest, so exactly
two speech tokens come per text id), a byte-level tokenizer (one id per
byte), and a flow encoder that looks up two mel frames per token. slow.onnx:
a chain of a thousand 512 x 512 products that runs for seconds, for stopping.
geometry/: zero-filled files holding only the tensors whose shapes give the
language and flow models' geometry, each with one shape that does not fit.
wide_heads/: the flow fixtures' "flow.safetensors" and trained decoder with
the estimator's attention at one head of 64 (new seeded projections), so they
load with the engine's default head width, and one block of each counted
family, so a run on the default thread count stays short (given the flow
fixtures' folder).
"""
import json
import os
import re
import shutil
import struct
import sys
import wave

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tensor", "testing"))
import safetensors_writer as st  # noqa: E402

ONNX_FILES = ["flow.encoder.fp32.onnx", "flow.decoder.estimator.fp32.onnx", "hift_noistft.onnx", "campplus.onnx",
              "mel_fbank.onnx", "whisper_logmel.onnx", "speech_tokenizer_v2.onnx", "feat_mel_24k.onnx"]


def arr(n, scale=1.0):
    return (np.arange(n, dtype=np.float32) * scale).reshape(-1)


def onnx_model():
    w = np.arange(6, dtype=np.float32).reshape(2, 3)
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "W"], ["y"])], "tiny",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])],
                              [numpy_helper.from_array(w, "W")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def conv_transpose(mel, w):
    """mel [80, F], w [80, 9, 121] -> [9, 120 F + 1]."""
    frames = mel.shape[1]
    out = np.zeros((w.shape[1], 120 * (frames - 1) + w.shape[2]), dtype=np.float64)
    for t in range(frames):
        out[:, 120 * t:120 * t + w.shape[2]] += np.einsum("c,cok->ok", mel[:, t].astype(np.float64), w)
    return out.astype(np.float32)


def hift(folder):
    os.makedirs(folder)
    rng = np.random.default_rng(7)
    wa = (rng.standard_normal((80, 9, 121)) * 0.05).astype(np.float32)
    wb = (rng.standard_normal((80, 9, 121)) * 0.05).astype(np.float32)
    src = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 9, "S"])
           for n in ("source_stft_real", "source_stft_imag")]
    mel_in = helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 80, "F"])

    def save(name, nodes, outputs):
        graph = helper.make_graph(nodes, "hift", [mel_in] + src,
                                  [helper.make_tensor_value_info(o, TensorProto.FLOAT, [1, 9, "S"]) for o in outputs],
                                  [numpy_helper.from_array(wa, "wa"), numpy_helper.from_array(wb, "wb")])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(folder, name))

    conv = [helper.make_node("ConvTranspose", ["mel", "wa"], ["a"], strides=[120]),
            helper.make_node("Abs", ["a"], ["abs_a"]),
            helper.make_node("Add", ["abs_a", "source_stft_real"], ["magnitude"])]
    save("hift_noistft.onnx", conv + [helper.make_node("ConvTranspose", ["mel", "wb"], ["b"], strides=[120]),
                                      helper.make_node("Add", ["b", "source_stft_imag"], ["phase"])],
         ["magnitude", "phase"])
    save("one_output.onnx", conv, ["magnitude"])
    mel = rng.standard_normal((80, 3)).astype(np.float32)
    np.save(os.path.join(folder, "mel.npy"), mel)
    np.save(os.path.join(folder, "magnitude.npy"), np.abs(conv_transpose(mel, wa)))
    np.save(os.path.join(folder, "phase.npy"), conv_transpose(mel, wb))


def wav_header(rate, channels, bits, fmt_code, data_bytes):
    block = channels * bits // 8
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE" + b"fmt " +
            struct.pack("<IHHIIHH", 16, fmt_code, channels, rate, rate * block, block, bits) +
            b"data" + struct.pack("<I", data_bytes))


def wavs(folder):
    os.makedirs(folder)
    for bits in (8, 16, 24, 32):
        top = 2 ** (bits - 1)
        values = np.array([-top, -1, 0, 1, top - 1], dtype=np.int64)
        if bits == 8:
            raw = (values + 128).astype(np.uint8).tobytes()
        else:
            raw = b"".join(int(v).to_bytes(bits // 8, "little", signed=True) for v in values)
        with wave.open(os.path.join(folder, f"int{bits}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(bits // 8)
            w.setframerate(16000)
            w.writeframes(raw)
        np.save(os.path.join(folder, f"int{bits}.npy"), (values.astype(np.float64) / top).astype(np.float32))
    floats = np.array([-1.5, -0.25, 0.0, 0.125, 2.0], dtype="<f4")
    with open(os.path.join(folder, "float32.wav"), "wb") as f:
        f.write(wav_header(16000, 1, 32, 3, floats.nbytes) + floats.tobytes())
    np.save(os.path.join(folder, "float32.npy"), floats)
    stereo = np.array([1000, 3000, -2000, 2000, 32767, 32767], dtype="<i2")
    with wave.open(os.path.join(folder, "stereo.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(stereo.tobytes())
    np.save(os.path.join(folder, "stereo.npy"),
            (stereo.reshape(-1, 2).astype(np.float32) / 32768).sum(axis=1) / 2)
    pcm = np.zeros(4, dtype="<i2").tobytes()
    with open(os.path.join(folder, "rate0.wav"), "wb") as f:
        f.write(wav_header(0, 1, 16, 1, len(pcm)) + pcm)
    with open(os.path.join(folder, "channels0.wav"), "wb") as f:
        f.write(wav_header(16000, 0, 16, 1, len(pcm)) + pcm)


MIX = {"x": 0.5, "mask": 0.25, "mu": 0.3, "t": 0.7, "spks": 0.2, "cond": 0.4}


def estimator(folder):
    os.makedirs(folder)
    c = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.float32), name)
    nodes = [helper.make_node("Mul", [n, "k_" + n], ["m_" + n]) for n in MIX]
    nodes += [helper.make_node("Reshape", ["m_t", "t_shape"], ["t3"]),
              helper.make_node("Unsqueeze", ["m_spks", "axis2"], ["s3"]),
              helper.make_node("Add", ["m_x", "m_mask"], ["a1"]),
              helper.make_node("Add", ["a1", "m_mu"], ["a2"]),
              helper.make_node("Add", ["a2", "t3"], ["a3"]),
              helper.make_node("Add", ["a3", "s3"], ["a4"]),
              helper.make_node("Add", ["a4", "m_cond"], ["velocity"])]
    vi = lambda n, shape: helper.make_tensor_value_info(n, TensorProto.FLOAT, shape)
    graph = helper.make_graph(
        nodes, "estimator",
        [vi("x", [2, 80, "T"]), vi("mask", [2, 1, "T"]), vi("mu", [2, 80, "T"]), vi("t", [2]), vi("spks", [2, 80]),
         vi("cond", [2, 80, "T"])],
        [vi("velocity", [2, 80, "T"])],
        [c("k_" + n, v) for n, v in MIX.items()] +
        [numpy_helper.from_array(np.array([2, 1, 1], dtype=np.int64), "t_shape"),
         numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "flow.decoder.estimator.fp32.onnx"))

    rng = np.random.default_rng(11)
    T, P = 4, 6
    f = np.float32
    w = (rng.standard_normal((80, 192)) * 0.1).astype(f)
    b = rng.standard_normal(80).astype(f)
    mu = rng.standard_normal((T, 80)).astype(f)
    speaker = rng.standard_normal(192).astype(f)
    prompt = rng.standard_normal((P, 80)).astype(f)
    noise = rng.standard_normal((2, 80, T)).astype(f)
    for name, a in [("w", w), ("b", b), ("mu", mu), ("speaker", speaker), ("prompt", prompt), ("noise", noise)]:
        np.save(os.path.join(folder, name + ".npy"), a)

    def solve(speaker, prompt):
        unit = speaker / np.sqrt(np.sum(speaker.astype(np.float64) ** 2)) if np.any(speaker) else speaker
        spks = b.astype(np.float64) + w.astype(np.float64) @ unit
        cond = np.zeros((80, T))
        n = min(T, len(prompt))
        cond[:, :n] = prompt[:n].T
        x = noise[0].astype(np.float64)
        for i in range(10):
            t = np.float32(i) * np.float32(0.1)
            v = (MIX["x"] * x + MIX["mask"] + MIX["mu"] * mu.T + MIX["t"] * float(t) + MIX["spks"] * spks[:, None] +
                 MIX["cond"] * cond)
            x = x + 0.1 * v
        return x.astype(f)

    np.save(os.path.join(folder, "expected.npy"), solve(speaker, prompt))
    np.save(os.path.join(folder, "expected_plain.npy"), solve(np.zeros(192, f), np.zeros((0, 80), f)))


def save_graph(path, nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def strided(audio, w):
    """audio [N], w [C, K] -> [C, N // K], each frame a projection of K samples."""
    k = w.shape[1]
    frames = audio[:len(audio) // k * k].reshape(-1, k).astype(np.float64)
    return (w.astype(np.float64) @ frames.T).astype(np.float32)


def write_pcm16(path, rate, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.astype("<i2").tobytes())


def frontend(folder):
    os.makedirs(folder)
    rng = np.random.default_rng(23)
    f = np.float32
    vi = lambda n, t, shape: helper.make_tensor_value_info(n, t, shape)
    F32, I32 = TensorProto.FLOAT, TensorProto.INT32
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")

    w_fbank = (rng.standard_normal((160, 8)) * 0.1).astype(f)
    save_graph(os.path.join(folder, "mel_fbank.onnx"),
               [helper.make_node("Reshape", ["audio", "frames"], ["framed"]),
                helper.make_node("MatMul", ["framed", "w"], ["fbank"])],
               [vi("audio", F32, [1, 48000])], [vi("fbank", F32, [1, 300, 8])],
               [numpy_helper.from_array(np.array([1, 300, 160], dtype=np.int64), "frames"),
                numpy_helper.from_array(w_fbank, "w")])
    w_cam = (rng.standard_normal((8, 192)) * 0.5).astype(f)
    save_graph(os.path.join(folder, "campplus.onnx"),
               [helper.make_node("Abs", ["input"], ["abs"]),
                helper.make_node("ReduceMean", ["abs"], ["mean"], axes=[1], keepdims=0),
                helper.make_node("MatMul", ["mean", "w"], ["embedding"])],
               [vi("input", F32, [1, "T", 8])], [vi("embedding", F32, [1, 192])],
               [numpy_helper.from_array(w_cam, "w")])
    w_log = (rng.standard_normal((128, 160)) * 0.05).astype(f)
    save_graph(os.path.join(folder, "whisper_logmel.onnx"),
               [helper.make_node("Unsqueeze", ["audio", "axes"], ["a3"]),
                helper.make_node("Conv", ["a3", "w"], ["logmel"], strides=[160])],
               [vi("audio", F32, [1, "N"])], [vi("logmel", F32, [1, 128, "T"])],
               [axes, numpy_helper.from_array(w_log.reshape(128, 1, 160), "w")])
    w_tok = (rng.standard_normal((64, 128, 4)) * 0.1).astype(f)
    save_graph(os.path.join(folder, "speech_tokenizer_v2.onnx"),
               [helper.make_node("Conv", ["feats", "w"], ["scores"], strides=[4]),
                helper.make_node("ArgMax", ["scores"], ["ids64"], axis=1, keepdims=0),
                helper.make_node("Cast", ["ids64"], ["ids"], to=I32)],
               [vi("feats", F32, [1, 128, "T"]), vi("feats_length", I32, [1])], [vi("ids", I32, [1, "S"])],
               [numpy_helper.from_array(w_tok, "w")])
    w_mel = (rng.standard_normal((80, 480)) * 0.05).astype(f)
    save_graph(os.path.join(folder, "feat_mel_24k.onnx"),
               [helper.make_node("Unsqueeze", ["audio", "axes"], ["a3"]),
                helper.make_node("Conv", ["a3", "w"], ["cm"], strides=[480]),
                helper.make_node("Transpose", ["cm"], ["mel"], perm=[0, 2, 1])],
               [vi("audio", F32, [1, "N"])], [vi("mel", F32, [1, "F", 80])],
               [axes, numpy_helper.from_array(w_mel.reshape(80, 1, 480), "w")])

    def embedding(audio):
        a = np.zeros(48000, dtype=f)
        n = min(len(audio), 48000)
        a[:n] = audio[:n]
        bank = (a.reshape(300, 160).astype(np.float64) @ w_fbank).astype(f)
        bank = bank - bank.mean(axis=0, dtype=np.float64).astype(f)
        return (np.abs(bank).mean(axis=0, dtype=np.float64) @ w_cam).astype(f)

    def tokens(audio):
        logmel = strided(audio[:480000], w_log)  # [128, T]
        t = logmel.shape[1] // 4
        frames = logmel[:, :4 * t].reshape(128, t, 4).astype(np.float64)
        return np.argmax(np.einsum("ock,ctk->ot", w_tok.astype(np.float64), frames), axis=0).astype(f)

    wav = lambda name: os.path.join(folder, name)
    for seconds in (2, 10):
        pcm = rng.integers(-20000, 20000, 16000 * seconds)
        write_pcm16(wav(f"speech{seconds}s.wav"), 16000, pcm)
        audio = (pcm / 32768).astype(f)
        np.save(wav(f"embedding{seconds}s.npy"), embedding(audio))
        np.save(wav(f"tokens{seconds}s.npy"), tokens(audio))
    pcm = rng.integers(-20000, 20000, 24000 * 40)
    write_pcm16(wav("speech40s_24k.wav"), 24000, pcm)
    np.save(wav("mel40s.npy"), strided((pcm / 32768).astype(f), w_mel).T.copy())  # time-major, every frame
    write_pcm16(wav("speech400ms.wav"), 16000, rng.integers(-20000, 20000, 6400))
    for n in (480000, 480001):
        write_pcm16(wav(f"samples{n}.wav"), 16000, rng.integers(-20000, 20000, n))


def byte_level_tokenizer(path):
    """A byte-level BPE with one id per byte and no merges."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, extra = {}, 0
    for b in range(256):
        if b in printable:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + extra)
            extra += 1
    vocab = {chars[b]: b for b in range(256)}
    with open(path, "w") as f:
        json.dump({"pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "use_regex": False},
                   "model": {"type": "BPE", "vocab": vocab, "merges": []}}, f)


def pipeline(folder):
    os.makedirs(os.path.join(folder, "tokenizer"))
    byte_level_tokenizer(os.path.join(folder, "tokenizer", "tokenizer.json"))
    rng = np.random.default_rng(31)
    f = np.float32
    H, HEADS, KV, HEAD, INTER = 896, 14, 2, 64, 32
    rand = lambda *shape: (rng.standard_normal(shape) * 0.02).astype(f)
    p = "model.layers.0."
    st.write(os.path.join(folder, "llm.safetensors"), [
        ("model.embed_tokens.weight", "F32", rand(256, H)),
        (p + "self_attn.q_proj.weight", "F32", rand(HEADS * HEAD, H)),
        (p + "self_attn.q_proj.bias", "F32", rand(HEADS * HEAD)),
        (p + "self_attn.k_proj.weight", "F32", rand(KV * HEAD, H)),
        (p + "self_attn.k_proj.bias", "F32", rand(KV * HEAD)),
        (p + "self_attn.v_proj.weight", "F32", rand(KV * HEAD, H)),
        (p + "self_attn.v_proj.bias", "F32", rand(KV * HEAD)),
        (p + "self_attn.o_proj.weight", "F32", rand(H, HEADS * HEAD)),
        (p + "mlp.gate_proj.weight", "F32", rand(INTER, H)),
        (p + "mlp.up_proj.weight", "F32", rand(INTER, H)),
        (p + "mlp.down_proj.weight", "F32", rand(H, INTER)),
        (p + "input_layernorm.weight", "F32", np.ones(H, f)),
        (p + "post_attention_layernorm.weight", "F32", np.ones(H, f)),
        ("model.norm.weight", "F32", np.ones(H, f)),
    ], align=8)
    bias = np.zeros(6564, f)
    bias[6561] = 10.0
    st.write(os.path.join(folder, "llm_extra.safetensors"), [
        ("speech_embedding.weight", "F32", rand(16, H)),
        ("llm_decoder.weight", "F32", np.zeros((6564, H), f)),
        ("llm_decoder.bias", "F32", bias),
        ("llm_embedding.weight", "F32", rand(2, H)),
    ], align=8)
    st.write(os.path.join(folder, "flow.proj.safetensors"), [
        ("spk_affine.weight", "F32", rand(80, 192)),
        ("spk_affine.bias", "F32", rand(80)),
    ])
    table = (rng.standard_normal((6561, 160)) * 0.5).astype(f)
    save_graph(os.path.join(folder, "flow.encoder.fp32.onnx"),
               [helper.make_node("Gather", ["table", "speech_tokens"], ["rows"], axis=0),
                helper.make_node("Reshape", ["rows", "frames"], ["mu"])],
               [helper.make_tensor_value_info("speech_tokens", TensorProto.INT64, [1, "N"]),
                helper.make_tensor_value_info("token_lens", TensorProto.INT64, [1])],
               [helper.make_tensor_value_info("mu", TensorProto.FLOAT, [1, "F", 80])],
               [numpy_helper.from_array(table, "table"),
                numpy_helper.from_array(np.array([1, -1, 80], dtype=np.int64), "frames")])


def slow(path):
    w = (np.eye(512) * 0.999).astype(np.float32)
    nodes = [helper.make_node("MatMul", ["x" if i == 0 else f"h{i - 1}", "W"], [f"h{i}" if i < 999 else "y"])
             for i in range(1000)]
    graph = helper.make_graph(nodes, "slow", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [512, 512])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [512, 512])],
                              [numpy_helper.from_array(w, "W")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, path)


def weights(folder, bias_dtype="F32", spk_scale=1.0):
    os.makedirs(folder, exist_ok=True)
    st.write(os.path.join(folder, "llm.safetensors"), [("model.embed_tokens.weight", "F32", arr(12).reshape(4, 3))])
    st.write(os.path.join(folder, "llm_extra.safetensors"), [
        ("speech_embedding.weight", "F32", arr(10).reshape(5, 2)),
        ("llm_decoder.weight", "F32", arr(6).reshape(3, 2)),
        ("llm_decoder.bias", bias_dtype, arr(3)),
        ("llm_embedding.weight", "F32", arr(4).reshape(2, 2)),
    ])
    st.write(os.path.join(folder, "flow.proj.safetensors"), [
        ("spk_affine.weight", "F32", arr(6, spk_scale).reshape(2, 3)),
        ("spk_affine.bias", "F32", arr(2, spk_scale)),
    ])


def geometry(folder):
    """Each file breaks one rule of the geometry read from the shapes."""
    os.makedirs(folder)
    z = lambda *shape: np.zeros(shape, np.float32)

    def llm(name, hidden, q, k, q_in=None):
        p = "model.layers.0."
        st.write(os.path.join(folder, name), [
            ("model.norm.weight", "F32", z(hidden)),
            (p + "self_attn.q_proj.weight", "F32", z(q, q_in or hidden)),
            (p + "self_attn.k_proj.weight", "F32", z(k, hidden)),
            (p + "mlp.gate_proj.weight", "F32", z(8, hidden)),
            (p + "input_layernorm.weight", "F32", z(hidden)),
        ])

    llm("qwen2_heads.safetensors", 128, 96, 64)      # 96 rows: not whole heads of 64
    llm("qwen2_kv.safetensors", 128, 192, 128)       # 3 query heads over 2 key/value heads
    llm("qwen2_inputs.safetensors", 128, 128, 64, q_in=64)

    def flow(name, heads=2, head_dim=8, spk_mel=80, q_rows=16, up_blocks=1):
        st.write(os.path.join(folder, name), [(f"encoder.up_encoders.{i}.norm_mha.weight", "F32", z(16))
                                              for i in range(up_blocks)] + [
            ("decoder.estimator.mid_blocks.0.0.block1.block.0.weight", "F32", z(8, 8, 3)),
            ("input_embedding.weight", "F32", z(10, 16)),
            ("spk_embed_affine_layer.weight", "F32", z(spk_mel, 4)),
            ("encoder.encoders.0.self_attn.pos_bias_u", "F32", z(heads, head_dim)),
            ("encoder.encoders.0.feed_forward.w_1.weight", "F32", z(32, 16)),
            ("decoder.estimator.final_proj.weight", "F32", z(80, 8, 1)),
            ("decoder.estimator.down_blocks.0.1.0.attn1.to_q.weight", "F32", z(q_rows, 8)),
            ("decoder.estimator.time_mlp.linear_1.weight", "F32", z(32, 320)),
            ("encoder.encoders.0.norm_mha.weight", "F32", z(16)),
        ])

    flow("flow_split.safetensors", heads=3)        # 3 x 8 is not the width 16
    flow("flow_mel.safetensors", spk_mel=81)       # speaker projection to 81 channels
    flow("flow_heads.safetensors", q_rows=24)      # 24 rows: not whole heads of 16
    flow("flow_blocks.safetensors", up_blocks=0)   # no up-sampled encoder block


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    header.pop("__metadata__", None)
    assert all(v["dtype"] == "F32" for v in header.values())
    return [(name, np.frombuffer(data[v["data_offsets"][0]:v["data_offsets"][1]], "<f4").reshape(v["shape"]))
            for name, v in sorted(header.items(), key=lambda kv: kv[1]["data_offsets"][0])]


def wide_heads(folder, flow_fixtures):
    """The estimator's attention widened to 64, the later counted blocks dropped."""
    os.makedirs(folder)
    rng = np.random.default_rng(41)
    width = 64
    for name in ("flow.safetensors", "flow_decoder.safetensors"):
        tensors = []
        for tensor, a in read_safetensors(os.path.join(flow_fixtures, name)):
            if re.search(r"(mid_blocks|encoders)\.[1-9]\d*\.", tensor):
                continue
            if re.search(r"\.attn1\.to_[qkv]\.weight$", tensor):
                a = (rng.standard_normal((width, a.shape[1])) / np.sqrt(a.shape[1])).astype(np.float32)
            elif tensor.endswith(".attn1.to_out.0.weight"):
                a = (rng.standard_normal((a.shape[0], width)) / np.sqrt(width)).astype(np.float32)
            tensors.append((tensor, "F32", a))
        st.write(os.path.join(folder, name), tensors, align=8)


def main(out, flow_fixtures=None):
    shutil.rmtree(out, ignore_errors=True)
    full = os.path.join(out, "full")
    weights(full)
    model = onnx_model()
    for name in ONNX_FILES:
        onnx.save(model, os.path.join(full, name))
    os.makedirs(os.path.join(full, "tokenizer"))
    with open(os.path.join(full, "tokenizer", "tokenizer.json"), "w") as f:
        json.dump({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}}, f)
    # A second set of projection weights, for the reload test.
    weights(os.path.join(out, "changed_proj"), spk_scale=10.0)
    weights(os.path.join(out, "f16_bias"), bias_dtype="F16")
    hift(os.path.join(out, "hift"))
    wavs(os.path.join(out, "wav"))
    estimator(os.path.join(out, "cfm"))
    frontend(os.path.join(out, "frontend"))
    pipeline(os.path.join(out, "pipeline"))
    slow(os.path.join(out, "slow.onnx"))
    geometry(os.path.join(out, "geometry"))
    if flow_fixtures:
        wide_heads(os.path.join(out, "wide_heads"), flow_fixtures)
    many = os.path.join(out, "many_names")
    shutil.copytree(full, many)
    st.write(os.path.join(many, "llm.safetensors"), [(f"t{i:02d}", "F32", arr(1)) for i in range(12)])


if __name__ == "__main__":
    main(*sys.argv[1:3])
