"""Writes a tiny CLIP-style byte-level BPE tokenizer.json ("</w>" word ends,
vocabulary laid out as CLIP's: the 256 byte symbols, the same with "</w>",
one token per merge, then <|startoftext|> and <|endoftext|>) with merges
learnt from a small corpus, and clip_cases.json with the ids of a Python port
of CLIP's published BPE tokenizer (ftfy left out: NFC in its place).
Usage: make_clip_fixture.py <out folder>"""
import collections
import json
import os
import random
import sys
import unicodedata

import regex as re

CORPUS_WORDS = ("a photo of the cat sitting on a red chair portrait painting landscape mountains at sunset "
                "highly detailed digital art cinematic lighting 4k 8k studio photography astronaut "
                "riding horse city street night rain neon don't it's we're they've I'm you'll he'd").split()
CASES = [
    "a photo of a cat",
    "A PHOTO Of The CAT",
    "  highly   detailed,\tcinematic\nlighting  ",
    "it's 4k, don't you'll they've",
    "astronaut riding a horse!!! 🚀",
    "ÀÉÎ accents and ΟΔΟΣ",
    "numbers 12345 split",
    "zzqx unknownish",
    "",
]


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


BYTE_ENCODER = bytes_to_unicode()
PAT = re.compile(r"""<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+""",
                 re.IGNORECASE)


def get_pairs(word):
    return set(zip(word, word[1:]))


class SimpleTokenizer:
    """The published CLIP tokenizer's BPE, over a given vocabulary and merges."""

    def __init__(self, encoder, merges):
        self.encoder = encoder
        self.bpe_ranks = dict(zip(merges, range(len(merges))))
        self.cache = {"<|startoftext|>": "<|startoftext|>", "<|endoftext|>": "<|endoftext|>"}

    def bpe(self, token):
        if token in self.cache:
            return self.cache[token]
        word = tuple(token[:-1]) + (token[-1] + "</w>",)
        pairs = get_pairs(word)
        if not pairs:
            return token + "</w>"
        while True:
            bigram = min(pairs, key=lambda pair: self.bpe_ranks.get(pair, float("inf")))
            if bigram not in self.bpe_ranks:
                break
            first, second = bigram
            new_word = []
            i = 0
            while i < len(word):
                try:
                    j = word.index(first, i)
                    new_word.extend(word[i:j])
                    i = j
                except ValueError:
                    new_word.extend(word[i:])
                    break
                if word[i] == first and i < len(word) - 1 and word[i + 1] == second:
                    new_word.append(first + second)
                    i += 2
                else:
                    new_word.append(word[i])
                    i += 1
            word = tuple(new_word)
            if len(word) == 1:
                break
            pairs = get_pairs(word)
        word = " ".join(word)
        self.cache[token] = word
        return word

    def encode(self, text):
        text = unicodedata.normalize("NFC", text)
        text = re.sub(r"\s+", " ", text).strip().lower()
        ids = []
        for token in re.findall(PAT, text):
            token = "".join(BYTE_ENCODER[b] for b in token.encode("utf-8"))
            ids.extend(self.encoder[t] for t in self.bpe(token).split(" "))
        return ids


def learn_merges(count):
    rng = random.Random(7)
    words = collections.Counter()
    for _ in range(2000):
        text = " ".join(rng.choice(CORPUS_WORDS) for _ in range(rng.randint(2, 9))).lower()
        for token in re.findall(PAT, text):
            token = "".join(BYTE_ENCODER[b] for b in token.encode("utf-8"))
            words[tuple(token[:-1]) + (token[-1] + "</w>",)] += 1
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for word, n in words.items():
            for pair in zip(word, word[1:]):
                pairs[pair] += n
        if not pairs:
            break
        best = max(sorted(pairs), key=lambda p: pairs[p])
        merges.append(best)
        merged = collections.Counter()
        for word, n in words.items():
            out, i = [], 0
            while i < len(word):
                if i < len(word) - 1 and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] += n
        words = merged
    return merges


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    merges = learn_merges(300)
    symbols = list(BYTE_ENCODER.values())
    vocab = symbols + [s + "</w>" for s in symbols] + ["".join(m) for m in merges]
    vocab += ["<|startoftext|>", "<|endoftext|>"]
    encoder = {t: i for i, t in enumerate(vocab)}
    start, end = encoder["<|startoftext|>"], encoder["<|endoftext|>"]
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": True,
             "special": True} for t, i in (("<|startoftext|>", start), ("<|endoftext|>", end))],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFC"}, {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": r"'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+"},
             "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", end], "cls": ["<|startoftext|>", start],
                           "trim_offsets": False, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<|endoftext|>", "continuing_subword_prefix": "",
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False,
                  "vocab": encoder, "merges": [" ".join(m) for m in merges]},
    }
    with open(os.path.join(out_dir, "clip_tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    tok = SimpleTokenizer(encoder, merges)
    cases = [{"text": t, "ids": tok.encode(t), "ids_special": [start] + tok.encode(t) + [end]} for t in CASES]
    with open(os.path.join(out_dir, "clip_cases.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
