"""Trains a small T5-style Unigram model with sentencepiece (nmt_nfkc
normalisation, <pad> 0, </s> 1, <unk> 2) and writes the matching
tokenizer.json (Precompiled charsmap, WhitespaceSplit + Metaspace, Unigram,
"$A </s>") beside unigram_cases.json: [{"text", "ids", "ids_special"}] with
sentencepiece's own ids, plus </s> when special tokens are added.
Usage: make_unigram_fixture.py <out folder>"""
import base64
import io
import json
import os
import random
import sys

import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2 as model_pb2

WORDS = ("the a an of to in and is was for on with as by at from that this it be are were "
         "cat dog bird fish house river mountain light dark quick slow brown red blue green "
         "jumps runs sings swims flies over under through around model token piece word "
         "video image sound voice studio frame scene camera color shadow evening morning "
         "one two three four five six seven eight nine ten hundred thousand "
         "FULL Width letters digits 12 345 67 890 kg TM XII 1/2 café forms: ligatures composed").split()
CASES = [
    "the quick brown fox",
    "The Quick Brown Fox jumps over the dog.",
    "  leading and   repeated   spaces  ",
    "tab\tand\nnew line",
    "ＦＵＬＬ－ｗｉｄｔｈ letters and ｄｉｇｉｔｓ １２３",
    "ligatures: ﬁsh ﬂies ﬀ",
    "compatibility forms: ① ㎏ ™ ½ Ⅻ",
    "unknown ☃ character and 雪 too",
    "☃☃ two unknown in a row",
    "",
    "   ",
    "mountainriver",
    "Zzyzx qwv",
    "e\u0301 composed",
]


def corpus():
    rng = random.Random(44)
    for _ in range(3000):
        n = rng.randint(3, 12)
        line = " ".join(rng.choice(WORDS) for _ in range(n))
        if rng.random() < 0.3:
            line = line.capitalize() + "."
        yield line


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    buf = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=corpus(), model_writer=buf, model_type="unigram", vocab_size=400,
        normalization_rule_name="nmt_nfkc", pad_id=0, eos_id=1, unk_id=2, bos_id=-1,
        character_coverage=1.0, hard_vocab_limit=False, num_threads=1, minloglevel=2)
    proto = model_pb2.ModelProto()
    proto.ParseFromString(buf.getvalue())
    sp = spm.SentencePieceProcessor(model_proto=buf.getvalue())

    charsmap = proto.normalizer_spec.precompiled_charsmap
    vocab = [[p.piece, 0.0 if p.type != 1 else p.score] for p in proto.pieces]
    eos = {"id": "</s>", "type_id": 0}
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": p, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for i, p in enumerate(["<pad>", "</s>", "<unk>"])],
        "normalizer": {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}]},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": eos}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": eos},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": eos}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
        "model": {"type": "Unigram", "unk_id": 2, "vocab": vocab},
    }
    with open(os.path.join(out_dir, "unigram_tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    cases = [{"text": t, "ids": sp.encode(t), "ids_special": sp.encode(t) + [1]} for t in CASES]
    with open(os.path.join(out_dir, "unigram_cases.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, ensure_ascii=False)
    print(len(charsmap), len(vocab))


if __name__ == "__main__":
    main(sys.argv[1])
