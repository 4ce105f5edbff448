"""Writes tiny engine model folders for the initialisation tests.

full/: the three weight files, all eight ONNX files (one small MatMul graph
under each real name) and a BPE tokenizer.json; f16_bias/: llm_extra with an
F16 llm_decoder.bias; many_names/: an llm.safetensors of twelve other tensors.
"""
import json
import os
import shutil
import sys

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


def main(out):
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
    many = os.path.join(out, "many_names")
    os.makedirs(many)
    st.write(os.path.join(many, "llm.safetensors"), [(f"t{i:02d}", "F32", arr(1)) for i in range(12)])


if __name__ == "__main__":
    main(sys.argv[1])
