#!/usr/bin/env python3
"""Writes a tiny random-weight llama-architecture GGUF (about 3 MB, deterministic for a given --seed) that
the real llama-server loads and answers with, so tests and benchmarks need no downloaded model.

The build runs it (see CMakeLists.txt) as
  PYTHONPATH=third_party/llama.cpp/src/gguf-py /usr/bin/python3 scripts/make-tiny-llama.py \
    --vocab third_party/llama.cpp/src/models/ggml-vocab-llama-spm.gguf --out build/test-fixtures/tiny-llama.gguf --q8
and needs Debian's python3 with numpy and yaml (gguf-py imports both).

Hidden dim 0 is a constant channel (layers neither read nor write it) that pushes tokens which are not
valid UTF-8 on their own ~40 logits down; without it ~30% of sampled chats end in HTTP 500 because the
server's chat-output parser fails on invalid UTF-8. The answer is gibberish; the stream is real."""
import argparse
import numpy as np
import gguf
from gguf import GGUFReader, GGUFWriter, GGUFValueType, GGMLQuantizationType as QT, TokenType

CHATML = ("{%- for message in messages -%}"
          "{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>\\n' -}}"
          "{%- endfor -%}{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}")
ap = argparse.ArgumentParser()
ap.add_argument("--vocab", required=True); ap.add_argument("--out", required=True)
ap.add_argument("--layers", type=int, default=2); ap.add_argument("--embd", type=int, default=64)
ap.add_argument("--heads", type=int, default=4); ap.add_argument("--heads-kv", type=int, default=4)
ap.add_argument("--ff", type=int, default=128); ap.add_argument("--ctx", type=int, default=8192)
ap.add_argument("--seed", type=int, default=1234)
ap.add_argument("--q8", action="store_true", help="token_embd as Q8_0 (3.1 MB instead of 5.0 MB)")
ap.add_argument("--no-ban", action="store_true", help="allow invalid-UTF-8 tokens (reproduces the HTTP 500)")
a = ap.parse_args()
rng = np.random.default_rng(a.seed)
hd = a.embd // a.heads
assert hd * a.heads == a.embd and a.heads % a.heads_kv == 0

src = GGUFReader(a.vocab)                     # copy all tokenizer.* keys with their exact value types
tok = {k: (f.contents(), f.types[0], f.types[-1] if f.types[0] == GGUFValueType.ARRAY else None)
       for k, f in src.fields.items() if k.startswith("tokenizer.") and k != "tokenizer.chat_template"}
tokens, ttypes = tok["tokenizer.ggml.tokens"][0], tok["tokenizer.ggml.token_type"][0]
n_vocab = len(tokens)

def gpt2_byte_decoder():
    bs = [*range(33, 127), *range(161, 173), *range(174, 256)]
    cs = bs[:] + [256 + n for n in range(256 - len(bs))]
    bs += [b for b in range(256) if b not in bs]
    return {chr(c): b for b, c in zip(bs, cs)}
DEC = gpt2_byte_decoder()

def invalid_alone(i):                         # would token i alone yield invalid UTF-8?
    if ttypes[i] == TokenType.BYTE:           # SPM "<0xXX>"
        return int(tokens[i][3:5], 16) >= 0x80
    if tok["tokenizer.ggml.model"][0] == "gpt2" and ttypes[i] == TokenType.NORMAL:
        try:
            bytes(DEC[c] for c in tokens[i]).decode("utf-8")
        except (KeyError, UnicodeDecodeError):
            return True
    return False
banned = np.zeros(n_vocab, bool) if a.no_ban else np.array([invalid_alone(i) for i in range(n_vocab)])

import os
tmp_out = a.out + ".tmp"
w = GGUFWriter(tmp_out, "llama")
w.add_name("tiny-random-llama"); w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
w.add_context_length(a.ctx); w.add_embedding_length(a.embd); w.add_block_count(a.layers)
w.add_feed_forward_length(a.ff); w.add_head_count(a.heads); w.add_head_count_kv(a.heads_kv)
w.add_rope_dimension_count(hd); w.add_rope_freq_base(10000.0); w.add_layer_norm_rms_eps(1e-5)
w.add_vocab_size(n_vocab)
for k, (val, vtype, sub) in tok.items():
    w.add_key_value(k, val, vtype, sub)
w.add_chat_template(CHATML)

# numpy shape = reversed ggml ne: ggml {n_embd, n_vocab} is numpy (n_vocab, n_embd); matrices are (out, in)
def rnd(*shape, std=None):
    return (rng.standard_normal(shape) * (std or 1 / np.sqrt(shape[-1]))).astype(np.float32)
f16 = lambda x: x.astype(np.float16)
emb = rnd(n_vocab, a.embd, std=0.1)           # std ~1 with tied output => model repeats its last token
if not a.no_ban:
    emb[:, 0] = np.where(banned, -64.0, 1.0)  # logit gap = 65 * rmsnorm(x)[0], measured >= 42
if a.q8:
    q = gguf.quants.quantize(emb, QT.Q8_0)
    w.add_tensor("token_embd.weight", q, raw_shape=q.shape, raw_dtype=QT.Q8_0)
else:
    w.add_tensor("token_embd.weight", f16(emb))
# no output.weight: the llama loader reuses token_embd (tied), halving the file
w.add_tensor("output_norm.weight", np.ones(a.embd, np.float32))
norm = np.ones(a.embd, np.float32)
if not a.no_ban:
    norm[0] = 0.0                             # layers never read dim 0 ...
for i in range(a.layers):
    p = f"blk.{i}."
    wo, wdown = rnd(a.embd, a.embd), rnd(a.embd, a.ff)
    if not a.no_ban:
        wo[0], wdown[0] = 0.0, 0.0            # ... nor write it, so x[0] stays emb[token, 0]
    w.add_tensor(p + "attn_norm.weight", norm)
    w.add_tensor(p + "attn_q.weight", f16(rnd(a.embd, a.embd)))
    w.add_tensor(p + "attn_k.weight", f16(rnd(hd * a.heads_kv, a.embd)))
    w.add_tensor(p + "attn_v.weight", f16(rnd(hd * a.heads_kv, a.embd)))
    w.add_tensor(p + "attn_output.weight", f16(wo))
    w.add_tensor(p + "ffn_norm.weight", norm)
    w.add_tensor(p + "ffn_gate.weight", f16(rnd(a.ff, a.embd)))
    w.add_tensor(p + "ffn_up.weight", f16(rnd(a.ff, a.embd)))
    w.add_tensor(p + "ffn_down.weight", f16(wdown))
w.write_header_to_file(); w.write_kv_data_to_file(); w.write_tensors_to_file(); w.close()
os.replace(tmp_out, a.out)   # a half-written file never looks finished to the build
print(f"wrote {a.out}: n_vocab={n_vocab} banned={int(banned.sum())} layers={a.layers} embd={a.embd} "
      f"heads={a.heads}/{a.heads_kv} ff={a.ff} ctx={a.ctx} q8={a.q8}")
