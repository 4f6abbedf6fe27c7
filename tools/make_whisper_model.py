#!/usr/bin/python3
"""Writes a Whisper model directory in the CTranslate2 format with random weights.

The directory holds what a real conversion holds: model.bin (binary version 6,
"WhisperSpec" revision 3, the converter's variable names, fused attention
linears, the tied output projection as an alias, the decoder's scalar
attributes), config.json, vocabulary.json and, for 128 mels,
preprocessor_config.json.

The vocabulary has the real id layout: 256 byte tokens in GPT-2 order, BPE
pieces (a few hundred real-looking merges, the prefixes that lead to them from
their bytes, then made-up syllable words so that the special tokens land on
their real ids), <|endoftext|>, <|startoftranscript|>,
the language tokens, the task tokens, <|startoflm|>, <|startofprev|>, the
no-speech token, <|notimestamps|> and the 1501 timestamp tokens. So a model
made here is told apart as English-only or multilingual exactly as a real one.

The weights are random but shaped so that decoding is meaningful. Logits are
far apart compared with float32 rounding. A few directions of the output
embedding, the final layer norm and the learned positions hold the timestamp
tokens somewhat below the text tokens (text runs are broken by timestamp pairs
now and then), make <|endoftext|> rise with the position (outputs end after a
few tens of tokens) and put the no-speech token level with the best text
token at <|startoftranscript|> (its probability varies with the audio). The
levels are set from a short probe run of the decoder, so they hold for every
size and seed. Test sizes take well under a second of CPU; "small" about 30 s.

    make_whisper_model.py --out DIR --dims NAME --seed N [--vocab multilingual|english]
        [--dtype float16|float32|int8]

NAME: test-tiny (80 mels, d_model 64, 4 heads, 2+2 layers), test-tiny-128mel,
tiny, base, small, medium, large-v2, large-v3. The weight type defaults to
float32 for the test sizes and float16 (like the published files) otherwise;
int8 writes per-row int8 weights with their "_scale" as the converter does.
"""

import argparse
import json
import os
import struct
import sys
import zlib

import numpy as np

# name: (n_mels, d_model, heads, encoder layers, decoder layers, v3 vocabulary layout)
DIMS = {
    "test-tiny": (80, 64, 4, 2, 2, False),
    "test-tiny-128mel": (128, 64, 4, 2, 2, True),
    "tiny": (80, 384, 6, 4, 4, False),
    "base": (80, 512, 8, 6, 6, False),
    "small": (80, 768, 12, 12, 12, False),
    "medium": (80, 1024, 16, 24, 24, False),
    "large-v2": (80, 1280, 20, 32, 32, False),
    "large-v3": (128, 1280, 20, 32, 32, True),
}
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448

LANGUAGES = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no "
    "th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw "
    "gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl "
    "mg as tt haw ln ha ba jw su yue"
).split()

DTYPE_IDS = {"float32": 0, "int8": 1, "int16": 2, "int32": 3, "float16": 4}


# ---------------------------------------------------------------- vocabulary

def byte_symbols():
    """GPT-2's printable stand-in for every byte, in GPT-2's token order."""
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    rest = [b for b in range(256) if b not in printable]
    order = printable + rest
    chars = [chr(b) for b in printable] + [chr(256 + i) for i in range(len(rest))]
    return order, chars


_SYMBOL = dict(zip(*byte_symbols()))


def to_symbols(text):
    return "".join(_SYMBOL[b] for b in text.encode("utf-8"))


COMMON_WORDS = (
    "the of and to a in is that it was for on are as with his they at be this have from or one "
    "had by word but not what all were we when your can said there use an each which she do how "
    "their if will up other about out many then them these so some her would make like him into "
    "time has look two more write go see number no way could people my than first water been "
    "call who oil its now find long down day did get come made may part over new sound take only "
    "little work know place year live me back give most very after thing our just name good "
    "sentence man think say great where help through much before line right too mean old any "
    "same tell boy follow came want show also around form three small set put end does another "
    "well large must big even such because turn here why ask went men read need land different "
    "home us move try kind hand picture again change off play spell air away animal house point "
    "page letter mother answer found study still learn should America world hello thank you yes"
).split()
ACCENTED = ["café", "naïve", "über", "señor", "garçon", "straße", "été", "año", "Åsa", "smörgås",
            "日本", "中文", "한국어", "привет", "γειά", "ñ", "é", "ü", "ö", "ä", "ç", "ß", "—", "…",
            "“", "”", "’"]
NON_SPEECH = ['"', "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]",
              "^", "_", "`", "{", "|", "}", "~", "「", "」", "『", "』", "<<", ">>", "<<<", ">>>",
              "--", "---", "-(", "-[", "('", '("', "((", "))", "(((", ")))", "[[", "]]", "{{", "}}",
              "♪♪", "♪♪♪", "♩", "♪", "♫", "♬", "♭", "♮", "♯"]
CONSONANTS = "bdfghjklmnprstvwz"
VOWELS = "aeiou"


def bpe_pieces(count):
    """The BPE part: bytes, then real-looking merges, then syllable words up to count."""
    _, chars = byte_symbols()
    pieces = list(chars)
    seen = set(pieces)

    def add(piece):
        if piece not in seen and len(pieces) < count:
            seen.add(piece)
            pieces.append(piece)

    for w in COMMON_WORDS:
        add(to_symbols(" " + w))
        add(to_symbols(w))
        add(to_symbols(" " + w.capitalize()))
    for w in ACCENTED:
        add(to_symbols(" " + w))
        add(to_symbols(w))
    for s in NON_SPEECH:
        add(to_symbols(s))
        add(to_symbols(" " + s))
    for s in [" -", " '", "'s", "'t", "'re", "'ve", "'m", "'ll", "'d", ".", ",", "?", "!", " .",
              "...", ". ", ", "]:
        add(to_symbols(s))
    for n in range(1000):
        add(to_symbols(str(n)))
        add(to_symbols(" " + str(n)))
    # The prefixes of those words, so that byte-level BPE (which joins only a
    # pair whose joined form is a token) can build them up from their bytes.
    for w in COMMON_WORDS + ACCENTED:
        for form in (" " + w, w, " " + w.capitalize()):
            symbols = to_symbols(form)
            for k in range(2, len(symbols)):
                add(symbols[:k])
    syllables = [c + v for c in CONSONANTS for v in VOWELS]
    length = 2
    while len(pieces) < count:
        # Words of `length` syllables, with and without a leading space.
        idx = [0] * length
        while len(pieces) < count:
            word = "".join(syllables[i] for i in idx)
            add("\u0120" + word)
            add(word)
            k = length - 1
            while k >= 0:
                idx[k] += 1
                if idx[k] < len(syllables):
                    break
                idx[k] = 0
                k -= 1
            if k < 0:
                break
        length += 1
    return pieces


def build_vocabulary(multilingual, v3):
    n_bpe = 50257 if multilingual else 50256
    tokens = bpe_pieces(n_bpe)
    tokens.append("<|endoftext|>")
    tokens.append("<|startoftranscript|>")
    langs = LANGUAGES if v3 else LANGUAGES[:99]
    tokens += ["<|%s|>" % code for code in langs]
    tokens += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>"]
    # The Hugging Face tokenizers of the first models call it <|nocaptions|>.
    tokens.append("<|nospeech|>" if v3 else "<|nocaptions|>")
    tokens.append("<|notimestamps|>")
    tokens += ["<|%.2f|>" % (i * 0.02) for i in range(1501)]
    assert len(set(tokens)) == len(tokens)
    return tokens


def build_config(tokens, dec_layers, heads):
    index = {t: i for i, t in enumerate(tokens)}
    eot = index["<|endoftext|>"]
    no_speech = index.get("<|nospeech|>", index.get("<|nocaptions|>"))
    suppress = set()
    for s in NON_SPEECH:
        for piece in (to_symbols(s), to_symbols(" " + s)):
            if piece in index:
                suppress.add(index[piece])
    for s in (" -", " '"):
        suppress.add(index[to_symbols(s)])
    for name in ("<|translate|>", "<|transcribe|>", "<|startoftranscript|>", "<|startoflm|>",
                 "<|startofprev|>"):
        suppress.add(index[name])
    suppress.add(no_speech)
    lang_ids = sorted(i for t, i in index.items()
                      if t.startswith("<|") and t[2:-2] in LANGUAGES)
    heads_list = [[layer, h] for layer in range(dec_layers // 2, dec_layers) for h in range(heads)]
    return {
        "alignment_heads": heads_list,
        "lang_ids": lang_ids,
        "suppress_ids": sorted(suppress),
        "suppress_ids_begin": [index[to_symbols(" ")], eot],
    }


# ---------------------------------------------------------------- weights

def sinusoids(length, channels):
    inc = np.log(10000.0) / (channels // 2 - 1)
    inv = np.exp(-inc * np.arange(channels // 2))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1).astype(np.float32)


class Weights:
    def __init__(self, seed):
        self.seed = seed

    def rng(self, name):
        return np.random.default_rng([self.seed, zlib.crc32(name.encode())])

    def normal(self, name, shape, std):
        return (self.rng(name).standard_normal(shape, dtype=np.float32) * np.float32(std))


def orthonormal(rng, d, k):
    """k orthonormal rows, each with zero mean (so a layer norm keeps them)."""
    m = np.concatenate([np.ones((d, 1)), rng.standard_normal((d, k))], axis=1)
    q, _ = np.linalg.qr(m)
    return q[:, 1:].T.astype(np.float32)


def output_side(w, tokens, d, text_std=7.0, beta_scale=16.0, ts_slope=0.004, ts_random=0.5,
                eot_gain=4.0, ramp=(-2.0, 2.0, 20, 140), special_level=-12.0):
    """The output embedding, final layer norm and learned positions, with the
    per-token fixed biases still at zero; see calibrate()."""
    V = len(tokens)
    index = {t: i for i, t in enumerate(tokens)}
    eot = index["<|endoftext|>"]
    sot = index["<|startoftranscript|>"]
    ts_begin = index["<|0.00|>"]
    u = orthonormal(w.rng("structure"), d, 2)

    sign = np.where(w.rng("gamma sign").random(d) < 0.5, -1.0, 1.0).astype(np.float32)
    gamma = sign * (1.0 + w.normal("decoder/layer_norm/gamma", (d,), 0.1))
    beta = w.normal("decoder/layer_norm/beta", (d,), 0.05)
    beta -= (beta @ u.T) @ u
    beta += beta_scale * u[0]

    E = w.normal("decoder/embeddings/weight", (V, d), text_std / np.sqrt(d))
    E -= np.outer(E @ u[0], u[0])
    E -= np.outer(E @ u[1], u[1])
    bias = np.zeros(V, np.float32)
    E[ts_begin:] *= ts_random
    E[eot] *= 0.2
    bias[ts_begin:] = -ts_slope * np.arange(V - ts_begin)
    bias[sot:ts_begin] = special_level
    E += np.outer(bias / beta_scale, u[0])
    # h . E[eot] gains eot_gain * text_std * (xhat . u1).
    E[eot] += eot_gain * text_std * u[1] / gamma

    pos = w.normal("decoder/position_encodings/encodings", (N_TEXT_CTX, d), 0.5)
    pos -= (pos @ u.T) @ u
    # Flat for the first positions, then rising: outputs end after some tens of tokens.
    lo, hi, start, end = ramp
    clock = lo + (hi - lo) * np.clip((np.arange(N_TEXT_CTX) - start) / (end - start), 0.0, 1.0)
    pos += np.outer(clock, u[1])
    return {
        "decoder/layer_norm/gamma": gamma.astype(np.float32),
        "decoder/layer_norm/beta": beta.astype(np.float32),
        "decoder/embeddings/weight": E.astype(np.float32),
        "decoder/position_encodings/encodings": pos.astype(np.float32),
    }, u[0] / beta_scale, u[1]


def probe_logits(v, heads, n_dec, ids, memory, rows):
    """A rough float32 decoder pass (tanh GELU), only used to place the biases."""
    def ln(x, p):
        m = x.mean(-1, keepdims=True)
        s = np.sqrt(((x - m) ** 2).mean(-1, keepdims=True) + 1e-5)
        return (x - m) / s * v[p + "/gamma"] + v[p + "/beta"]

    def lin(x, p):
        return x @ v[p + "/weight"].T + v[p + "/bias"]

    def gelu(x):
        return 0.5 * x * (1 + np.tanh(0.7978845608 * (x + 0.044715 * x ** 3)))

    def attn(q, k, vv, causal):
        t, d = q.shape
        hd = d // heads
        qh = q.reshape(t, heads, hd).transpose(1, 0, 2) / np.sqrt(hd)
        kh = k.reshape(-1, heads, hd).transpose(1, 2, 0)
        s = qh @ kh
        if causal:
            s = s + np.triu(np.full((t, t), -1e9, np.float32), 1)
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        return (s @ vv.reshape(-1, heads, hd).transpose(1, 0, 2)).transpose(1, 0, 2).reshape(t, d)

    E = v["decoder/embeddings/weight"]
    d = E.shape[1]
    x = E[ids] + v["decoder/position_encodings/encodings"][:len(ids)]
    for i in range(n_dec):
        p = "decoder/layer_%d" % i
        qkv = lin(ln(x, p + "/self_attention/layer_norm"), p + "/self_attention/linear_0")
        x = x + lin(attn(qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:], True), p + "/self_attention/linear_1")
        q = lin(ln(x, p + "/attention/layer_norm"), p + "/attention/linear_0")
        kv = lin(memory, p + "/attention/linear_1")
        x = x + lin(attn(q, kv[:, :d], kv[:, d:], False), p + "/attention/linear_2")
        h = lin(ln(x, p + "/ffn/layer_norm"), p + "/ffn/linear_0")
        x = x + lin(gelu(h), p + "/ffn/linear_1")
    return ln(x[rows], "decoder/layer_norm").astype(np.float32) @ E.T


def calibrate(w, v, tokens, heads, n_dec, bias_dir, eot_at=80, ts_gap=-1.0):
    """Sets the fixed biases of <|endoftext|> and the timestamps from a probe
    run over random text: <|endoftext|> draws level with the best text token
    around position eot_at, and the timestamps' total log-probability sits
    ts_gap below the best text token, so text runs are broken now and then."""
    index = {t: i for i, t in enumerate(tokens)}
    eot = index["<|endoftext|>"]
    ts_begin = index["<|0.00|>"]
    d = v["decoder/embeddings/weight"].shape[1]
    rng = w.rng("probe")
    ids = [index["<|startoftranscript|>"], index["<|en|>"], index["<|transcribe|>"]]
    ids += list(rng.integers(256, eot, 160))
    memory = rng.standard_normal((64, d)).astype(np.float32)
    rows = np.concatenate([[0], np.arange(3, 151, 3)])
    logits = probe_logits(v, heads, n_dec, ids, memory, rows)
    text_max = logits[:, :eot].max(axis=1)
    ts = logits[:, ts_begin:]
    top = ts.max(axis=1, keepdims=True)
    ts_lse = top[:, 0] + np.log(np.exp(ts - top).sum(axis=1))
    # <|nospeech|> is read at the <|startoftranscript|> position only: put it
    # level with the best text token there so that windows differ.
    no_speech = index.get("<|nospeech|>", index.get("<|nocaptions|>"))
    no_speech_level = text_max[0] - logits[0, no_speech]
    logits, text_max, ts_lse, rows = logits[1:], text_max[1:], ts_lse[1:], rows[1:]
    near = np.abs(rows - eot_at) <= 20
    eot_level = -np.median((logits[:, eot] - text_max)[near])
    ts_level = ts_gap - np.median(ts_lse - text_max)
    E = v["decoder/embeddings/weight"]
    E[eot] += eot_level * bias_dir
    E[ts_begin:] += ts_level * bias_dir
    E[no_speech] += no_speech_level * bias_dir


def make_variables(dims_name, tokens, seed, tuning=None):
    n_mels, d, heads, n_enc, n_dec, _ = DIMS[dims_name]
    w = Weights(seed)
    v = {}
    tuning = dict(tuning or {})
    gains = tuning.pop("gains", (1.5, 1.0, 3.0))

    def linear(prefix, out_dim, in_dim, gain=1.0, zero_rows=None):
        v[prefix + "/weight"] = w.normal(prefix + "/weight", (out_dim, in_dim), gain / np.sqrt(in_dim))
        b = w.normal(prefix + "/bias", (out_dim,), 0.02)
        if zero_rows is not None:
            b[zero_rows] = 0.0  # the key projection has no bias
        v[prefix + "/bias"] = b

    def norm(prefix):
        v[prefix + "/gamma"] = 1.0 + w.normal(prefix + "/gamma", (d,), 0.1)
        v[prefix + "/beta"] = w.normal(prefix + "/beta", (d,), 0.05)

    def ffn(prefix, gain=1.0):
        norm(prefix + "/layer_norm")
        linear(prefix + "/linear_0", 4 * d, d)
        linear(prefix + "/linear_1", d, 4 * d, gain=gain)

    # Encoder.
    v["encoder/conv1/weight"] = w.normal("encoder/conv1/weight", (d, n_mels, 3), 1.0 / np.sqrt(n_mels * 3))
    v["encoder/conv1/bias"] = w.normal("encoder/conv1/bias", (d,), 0.05)
    v["encoder/conv2/weight"] = w.normal("encoder/conv2/weight", (d, d, 3), 1.0 / np.sqrt(d * 3))
    v["encoder/conv2/bias"] = w.normal("encoder/conv2/bias", (d,), 0.05)
    v["encoder/position_encodings/encodings"] = sinusoids(N_AUDIO_CTX, d)
    for i in range(n_enc):
        p = "encoder/layer_%d" % i
        norm(p + "/self_attention/layer_norm")
        linear(p + "/self_attention/linear_0", 3 * d, d, zero_rows=slice(d, 2 * d))
        linear(p + "/self_attention/linear_1", d, d)
        ffn(p + "/ffn")
    norm("encoder/layer_norm")

    # Decoder.
    for i in range(n_dec):
        p = "decoder/layer_%d" % i
        norm(p + "/self_attention/layer_norm")
        linear(p + "/self_attention/linear_0", 3 * d, d, zero_rows=slice(d, 2 * d))
        # Strong layer outputs: the next token depends on more than the last one.
        linear(p + "/self_attention/linear_1", d, d, gain=gains[0])
        norm(p + "/attention/layer_norm")
        linear(p + "/attention/linear_0", d, d)
        linear(p + "/attention/linear_1", 2 * d, d, zero_rows=slice(0, d))
        linear(p + "/attention/linear_2", d, d, gain=gains[1])
        ffn(p + "/ffn", gain=gains[2])

    # Output side. Logits are h . E[i] with h = gamma * xhat + beta the final
    # layer norm's output. gamma has random signs so that a token's own
    # embedding does not make it predict itself; the random part of E gives
    # text logits a spread of about TEXT_STD. Orthonormal directions carry the
    # structure: beta . E[i] = B * E[i].u0 is a fixed bias per token, and the
    # learned positions grow along u1, which E[eot] picks up through gamma.
    calib = {k: tuning.pop(k) for k in ("eot_at", "ts_gap") if k in tuning}
    out, bias_dir, clock = output_side(w, tokens, d, **tuning)
    v.update(out)
    # Only the learned positions write along `clock` into the decoder's
    # residual stream, so there it reads the position whatever the audio.
    for i in range(n_dec):
        for name in ("self_attention/linear_1", "attention/linear_2", "ffn/linear_1"):
            p = "decoder/layer_%d/%s" % (i, name)
            v[p + "/weight"] -= np.outer(clock, clock @ v[p + "/weight"])
            v[p + "/bias"] -= clock * (clock @ v[p + "/bias"])
    calibrate(w, v, tokens, heads, n_dec, bias_dir, **calib)

    scalars = {
        "encoder/num_heads": np.int16(heads),
        "decoder/num_heads": np.int16(heads),
        "decoder/pre_norm": np.int8(1),
        "decoder/activation": np.int8(3),
        "decoder/alignment_layer": np.int16(-1),
        "decoder/alignment_heads": np.int16(1),
        "decoder/scale_embeddings": np.int8(0),
        "decoder/alibi": np.int8(0),
        "decoder/alibi_use_positive_positions": np.int8(0),
        "decoder/scale_alibi": np.int8(0),
        "decoder/start_from_zero_embedding": np.int8(0),
    }
    return v, scalars


def quantize_int8(x):
    rows = x.reshape(x.shape[0], -1).astype(np.float32)
    amax = np.abs(rows).max(axis=1)
    amax[amax == 0] = 127.0
    scale = (127.0 / amax).astype(np.float32)
    q = np.rint(rows * scale[:, None]).clip(-127, 127).astype(np.int8)
    return q.reshape(x.shape), scale


def convert(variables, dtype):
    """Applies the file's weight type the way the converter does."""
    out = {}
    for name, x in variables.items():
        if dtype == "int8" and name.endswith("weight"):
            q, scale = quantize_int8(x)
            out[name] = q
            out[name + "_scale"] = scale
        elif dtype == "float16":
            out[name] = x.astype(np.float16)
        else:
            out[name] = x.astype(np.float32)
    return out


# ---------------------------------------------------------------- model.bin

def pack_string(s):
    b = s.encode("utf-8") + b"\0"
    return struct.pack("<H", len(b)) + b


def dtype_id(arr):
    return DTYPE_IDS[{np.dtype(np.float32): "float32", np.dtype(np.float16): "float16",
                      np.dtype(np.int8): "int8", np.dtype(np.int16): "int16",
                      np.dtype(np.int32): "int32"}[arr.dtype]]


def write_model_bin(path, tensors, aliases):
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 6))
        f.write(pack_string("WhisperSpec"))
        f.write(struct.pack("<I", 3))
        f.write(struct.pack("<I", len(tensors)))
        for name in sorted(tensors):
            arr = np.ascontiguousarray(tensors[name])
            f.write(pack_string(name))
            f.write(struct.pack("<B", arr.ndim))
            for dim in arr.shape:
                f.write(struct.pack("<I", dim))
            f.write(struct.pack("<B", dtype_id(arr)))
            data = arr.astype(arr.dtype.newbyteorder("<"), copy=False).tobytes()
            f.write(struct.pack("<I", len(data)))
            f.write(data)
        f.write(struct.pack("<I", len(aliases)))
        for alias, target in sorted(aliases.items()):
            f.write(pack_string(alias))
            f.write(pack_string(target))


def write_json(path, value, **kw):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        json.dump(value, f, **kw)
        f.write("\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--dims", required=True, choices=sorted(DIMS))
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--vocab", choices=("multilingual", "english"), default="multilingual")
    ap.add_argument("--dtype", choices=("float16", "float32", "int8"), default=None,
                    help="weight type in the file (default: float32 for test-*, float16 otherwise)")
    args = ap.parse_args(argv)
    dtype = args.dtype or ("float32" if args.dims.startswith("test-") else "float16")

    n_mels, d, heads, n_enc, n_dec, v3 = DIMS[args.dims]
    tokens = build_vocabulary(args.vocab == "multilingual", v3)
    config = build_config(tokens, n_dec, heads)
    variables, scalars = make_variables(args.dims, tokens, args.seed)
    tensors = convert(variables, dtype)
    tensors.update(scalars)
    # The output projection is tied to the token embedding.
    aliases = {"decoder/projection/weight": "decoder/embeddings/weight"}

    os.makedirs(args.out, exist_ok=True)
    write_model_bin(os.path.join(args.out, "model.bin"), tensors, aliases)
    write_json(os.path.join(args.out, "config.json"), config, indent=2, sort_keys=True)
    write_json(os.path.join(args.out, "vocabulary.json"), tokens, ensure_ascii=False, indent=0)
    if n_mels != 80:
        write_json(os.path.join(args.out, "preprocessor_config.json"), {
            "chunk_length": 30, "feature_extractor_type": "WhisperFeatureExtractor",
            "feature_size": n_mels, "hop_length": 160, "n_fft": 400, "n_samples": 480000,
            "nb_max_frames": 3000, "padding_side": "right", "padding_value": 0.0,
            "processor_class": "WhisperProcessor", "return_attention_mask": False,
            "sampling_rate": 16000}, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
