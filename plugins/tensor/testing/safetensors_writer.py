"""Writes safetensors files for test fixtures (no safetensors package here).

write(path, tensors, align=1): tensors is a list of (name, dtype, array) with
dtype one of F64 F32 F16 BF16 I64 I32 I16 I8 U8; BF16 takes a float32 array
and rounds it to nearest even. The header is padded so that the data starts
8-aligned; with align=1 tensors follow each other without
padding, so a tensor after an odd-sized one sits at an odd offset.
"""
import json
import struct

import numpy as np

_NUMPY = {"F64": "<f8", "F32": "<f4", "F16": "<f2", "I64": "<i8", "I32": "<i4",
          "I16": "<i2", "I8": "i1", "U8": "u1"}


def bf16_bits(values):
    """float32 values as BF16 bit patterns (uint16), rounded to nearest even."""
    u = np.asarray(values, dtype="<f4").view("<u4").astype(np.uint64)
    rounded = (u + 0x7FFF + ((u >> 16) & 1)) >> 16
    return rounded.astype("<u2")


def bf16_values(values):
    """What BF16 storage keeps of float32 values, as float32."""
    return (bf16_bits(values).astype("<u4") << 16).view("<f4")


def encode(dtype, array):
    if dtype == "BF16":
        return bf16_bits(array).tobytes()
    return np.ascontiguousarray(array, dtype=_NUMPY[dtype]).tobytes()


def write(path, tensors, align=1, metadata=None):
    header, blobs, offset = {}, [], 0
    if metadata:
        header["__metadata__"] = metadata
    for name, dtype, array in tensors:
        data = encode(dtype, array)
        pad = (-offset) % align
        blobs.append(b"\0" * pad + data)
        offset += pad
        header[name] = {"dtype": dtype, "shape": list(np.shape(array)),
                        "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * ((-len(text)) % 8)  # the data starts 8-aligned, as usual
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))
