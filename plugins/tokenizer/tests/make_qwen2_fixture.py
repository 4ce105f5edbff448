"""Writes a Qwen2 tokenizer.json from the real vocabulary and merges in
llama.cpp's ggml-vocab-qwen2.gguf (read with its gguf-py), with Qwen2's
published normalizer, pre-tokenizer regex and post-processor, and turns the
file's .inp/.out test pairs into qwen2_cases.json ([{"text", "ids"}]).
Usage: make_qwen2_fixture.py <vocab folder with models/ and gguf-py/> <out folder>"""
import json
import os
import sys

QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
               r"|\s*[\r\n]+|\s+(?!\S)|\s+")
CONTROL = 3


def strings(field):
    return [bytes(field.parts[i]).decode("utf-8") for i in field.data]


def main(vocab_dir, out_dir):
    sys.path.insert(0, os.path.join(vocab_dir, "gguf-py"))
    from gguf import GGUFReader

    gguf_path = os.path.join(vocab_dir, "models", "ggml-vocab-qwen2.gguf")
    reader = GGUFReader(gguf_path)
    tokens = strings(reader.fields["tokenizer.ggml.tokens"])
    merges = strings(reader.fields["tokenizer.ggml.merges"])
    types_field = reader.fields["tokenizer.ggml.token_type"]
    types = [int(types_field.parts[i][0]) for i in types_field.data]

    vocab = {}
    added = []
    for i, (tok, kind) in enumerate(zip(tokens, types)):
        if kind == CONTROL:
            added.append({"id": i, "content": tok, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True})
        elif kind == 1:
            vocab[tok] = i
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": QWEN2_SPLIT}, "behavior": "Isolated", "invert": False},
            byte_level]},
        "post_processor": byte_level,
        "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "qwen2_tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)

    # The test pairs, split as llama.cpp's own tokenizer test splits them.
    with open(gguf_path + ".inp", encoding="utf-8", newline="") as f:
        raw = f.read()
    with open(gguf_path + ".out", encoding="utf-8") as f:
        outs = f.read().split("\n")
    sep = "\n__ggml_vocab_test__\n"
    texts = []
    pos = 0
    while pos < len(raw):
        nxt = raw.find(sep, pos)
        if nxt < 0:
            texts.append(raw[pos:])
            break
        texts.append(raw[pos:nxt])
        pos = nxt + len(sep)
    outs = outs[:len(texts)]
    if len(outs) != len(texts):
        raise SystemExit(f"{len(texts)} inputs, {len(outs)} outputs")
    cases = [{"text": t, "ids": [int(x) for x in o.split()]} for t, o in zip(texts, outs)]
    with open(os.path.join(out_dir, "qwen2_cases.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
