#!/usr/bin/python3
"""Writes a tiny BERT-shaped sentence-embedding model and its WordPiece tokenizer for the tests.

The graph has the interface of the real sentence model: three int64 [batch, sequence] inputs named
input_ids, attention_mask and token_type_ids, and one float output last_hidden_state of shape
[batch, sequence, 384]. Weights are drawn from a fixed seed, so two runs write identical bytes.

Usage: make-tiny-embedding-model.py OUTDIR

OUTDIR receives:
  all-minilm-l6-v2.onnx             the model graph (the file name the program looks for)
  all-minilm-l6-v2-tokenizer.json   the tokenizer definition (WordPiece, BERT normaliser)
  reference-vectors.json            texts, their token ids and their mean-pooled, normalised vectors,
                                    computed here with numpy from the same weights
Needs Debian's python3-onnx and python3-numpy (run with /usr/bin/python3).
"""
import json
import os
import string
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

H = 384
MAX_POS = 512
SEED = 20240601

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]

WORDS = """
the of and to a in is it you that he was for on are with as i his they be at one have this from or had
by hot but some what there we can out other were all your when up use word how said an each she which do
their time if will way about many then them would write like so these her long make thing see him two has
look more day could go come did my sound no most number who over know water than call first people may
down side been now find any new work part take get place made live where after back little only round man
year came show every good me give our under name very through just form much great think say help low line
before turn cause same mean differ move right boy old too does tell sentence set three want air well also
play small end put home read hand port large spell add even land here must big high such follow act why
ask men change went light kind off need house picture try us again animal point mother world near build
self earth father head stand own page should country found answer school grow study still learn plant cover
food sun four thought let keep eye never last door between city tree cross since hard start might story saw
far sea draw left late run while press close night real life few stop open seem together next white children
begin got walk example ease paper often always music those both mark book letter until mile river car feet
care second group carry took rain eat room friend began idea fish mountain north once base hear horse cut
sure watch color face wood main enough plain girl usual young ready above ever red list though feel talk
bird soon body dog family direct pose leave song measure state product black short numeral class wind
question happen complete ship area half rock order fire south problem piece told knew pass farm top whole
king size heard best hour better true during hundred am remember step early hold west ground interest reach
fast five sing listen six table travel less morning ten simple several vowel toward war lay against pattern
slow center love person money serve appear road map science rule govern pull cold notice voice fall power
town fine certain fly unit lead cry dark machine note wait plan figure star box noun field rest correct able
pound done beauty drive stood contain front teach week final gave green oh quick develop sleep warm free
minute strong special mind behind clear tail produce fact street inch lot nothing course stay wheel full
force blue object decide surface deep moon island foot yet busy test record boat common gold possible plane
age dry wonder laugh thousand ago ran check game shape yes cool miss brought heat snow bed bring sit perhaps
fill east weight language among today tomorrow yesterday weather calendar email remind meeting schedule
note invoice document file folder search vault chat assistant message send reply cafe resume naive
""".split()

SUFFIXES = ["##s", "##es", "##ed", "##ing", "##ly", "##er", "##est", "##tion", "##ize", "##ized",
            "##ment", "##ness", "##able", "##ably", "##ful", "##less", "##ous", "##ive", "##al",
            "##ity", "##ism", "##ist", "##en", "##y"]


def vocabulary():
    tokens = list(SPECIALS)
    tokens += list(string.punctuation)
    tokens += list(string.digits)
    tokens += list(string.ascii_lowercase)
    seen = set(tokens)
    for w in WORDS:
        if w not in seen:
            tokens.append(w)
            seen.add(w)
    tokens += SUFFIXES
    tokens += ["##" + c for c in string.ascii_lowercase]
    tokens += ["##" + c for c in string.digits]
    return tokens


def tokenizer_json(vocab):
    ids = {t: i for i, t in enumerate(vocab)}
    added = [{"id": ids[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t in SPECIALS]
    return {
        "version": "1.0",
        "truncation": None,  # the embedder cuts to 128 ids itself
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": True, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [ids["[CLS]"]], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [ids["[SEP]"]], "tokens": ["[SEP]"]},
            },
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ids},
    }


def weights(v):
    rs = np.random.RandomState(SEED)
    return {
        "word_emb": (rs.standard_normal((v, H)) * 0.5).astype(np.float32),
        "pos_emb": (rs.standard_normal((MAX_POS, H)) * 0.05).astype(np.float32),
        "type_emb": (rs.standard_normal((2, H)) * 0.1).astype(np.float32),
        "ln_gamma": np.ones(H, dtype=np.float32),
        "ln_beta": np.zeros(H, dtype=np.float32),
        "w": (rs.standard_normal((H, H)) / np.sqrt(H)).astype(np.float32),
        "b": (rs.standard_normal(H) * 0.01).astype(np.float32),
    }


def graph(wt):
    c = lambda name, arr: numpy_helper.from_array(np.asarray(arr), name)
    inits = [c(k, v) for k, v in wt.items()]
    inits += [c("one_i", np.array(1, dtype=np.int64)), c("zero_i", np.array(0, dtype=np.int64)),
              c("axis1", np.array([1], dtype=np.int64)), c("axis2", np.array([2], dtype=np.int64)),
              c("one_f", np.array(1.0, dtype=np.float32))]
    n = helper.make_node
    nodes = [
        n("Gather", ["word_emb", "input_ids"], ["we"]),
        n("Gather", ["type_emb", "token_type_ids"], ["te"]),
        n("Shape", ["input_ids"], ["shape"]),
        n("Gather", ["shape", "one_i"], ["seq_len"], axis=0),
        n("Range", ["zero_i", "seq_len", "one_i"], ["pos_ids"]),
        n("Gather", ["pos_emb", "pos_ids"], ["pe"]),
        n("Add", ["we", "te"], ["wt"]),
        n("Add", ["wt", "pe"], ["x"]),
        n("LayerNormalization", ["x", "ln_gamma", "ln_beta"], ["h"], axis=-1, epsilon=1e-12),
        n("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        n("Unsqueeze", ["mask_f", "axis2"], ["m"]),
        n("Mul", ["h", "m"], ["hm"]),
        n("ReduceSum", ["hm", "axis1"], ["hsum"], keepdims=1),
        n("ReduceSum", ["m", "axis1"], ["msum"], keepdims=1),
        n("Max", ["msum", "one_f"], ["mden"]),
        n("Div", ["hsum", "mden"], ["ctx"]),
        n("Add", ["h", "ctx"], ["hc"]),
        n("MatMul", ["hc", "w"], ["hw"]),
        n("Add", ["hw", "b"], ["hb"]),
        n("Tanh", ["hb"], ["t"]),
        n("Add", ["h", "t"], ["last_hidden_state"]),
    ]
    dims = ["batch", "sequence"]
    inputs = [helper.make_tensor_value_info(name, TensorProto.INT64, dims)
              for name in ("input_ids", "attention_mask", "token_type_ids")]
    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, dims + [H])]
    g = helper.make_graph(nodes, "tiny_sentence_encoder", inputs, outputs, inits)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)], producer_name="zembra-tests")
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    return model


def forward(wt, ids, mask):
    """numpy forward pass of the same graph for one sequence; returns [n, H]."""
    ids = np.asarray(ids, dtype=np.int64)
    mask = np.asarray(mask, dtype=np.float32)
    x = wt["word_emb"][ids] + wt["type_emb"][np.zeros_like(ids)] + wt["pos_emb"][np.arange(len(ids))]
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    h = (x - mu) / np.sqrt(var + 1e-12) * wt["ln_gamma"] + wt["ln_beta"]
    m = mask[:, None]
    ctx = (h * m).sum(axis=0, keepdims=True) / max(m.sum(), 1.0)
    return h + np.tanh((h + ctx) @ wt["w"] + wt["b"])


def pooled(wt, ids):
    out = forward(wt, ids, [1] * len(ids)).astype(np.float64)
    v = out.mean(axis=0)
    norm = np.sqrt((v * v).sum())
    return v / norm if norm > 1e-8 else v


def simple_tokenize(vocab_ids, text):
    """Plain-ASCII WordPiece, enough for the reference texts below (no accents, no CJK)."""
    ids = [vocab_ids["[CLS]"]]
    words = []
    for raw in text.lower().split():
        cur = ""
        for ch in raw:
            if ch in string.punctuation:
                if cur:
                    words.append(cur)
                words.append(ch)
                cur = ""
            else:
                cur += ch
        if cur:
            words.append(cur)
    for w in words:
        start, pieces = 0, []
        while start < len(w):
            end = len(w)
            while end > start:
                sub = w[start:end] if start == 0 else "##" + w[start:end]
                if sub in vocab_ids:
                    pieces.append(vocab_ids[sub])
                    break
                end -= 1
            if end == start:
                pieces = [vocab_ids["[UNK]"]]
                break
            start = end
        ids += pieces
    ids.append(vocab_ids["[SEP]"])
    return ids


REFERENCE_TEXTS = [
    "",
    "The weather is warm today.",
    "Remind me to call my Mother tomorrow!",
    "unbelievably computerized thinking",
]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    vocab = vocabulary()
    vocab_ids = {t: i for i, t in enumerate(vocab)}
    wt = weights(len(vocab))
    model = graph(wt)

    refs = []
    for text in REFERENCE_TEXTS:
        ids = simple_tokenize(vocab_ids, text)
        refs.append({"text": text, "ids": ids, "vector": [float(x) for x in pooled(wt, ids)]})
    long_text = " ".join(["word"] * 300)
    long_ids = simple_tokenize(vocab_ids, long_text)[:128]  # the embedder's cut: no closing [SEP]
    refs.append({"text": long_text, "ids": long_ids, "vector": [float(x) for x in pooled(wt, long_ids)]})

    def write(name, data, mode="w"):
        tmp = os.path.join(out, name + ".tmp")
        with open(tmp, mode) as f:
            f.write(data)
        os.replace(tmp, os.path.join(out, name))

    write("all-minilm-l6-v2.onnx", model.SerializeToString(), "wb")
    write("all-minilm-l6-v2-tokenizer.json", json.dumps(tokenizer_json(vocab), indent=1, ensure_ascii=False))
    write("reference-vectors.json", json.dumps(refs))


if __name__ == "__main__":
    main()
