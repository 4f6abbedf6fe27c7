#!/usr/bin/python3
"""Writes a Whisper model directory in the CTranslate2 format with random weights.

The directory holds what a real conversion holds: model.bin (binary version 6,
"WhisperSpec" revision 3, the converter's variable names, fused attention
linears, the tied output projection as an alias, the decoder's scalar
attributes), config.json, vocabulary.json and, for 128 mels,
preprocessor_config.json.

The vocabulary has the real id layout: 256 byte tokens in GPT-2 order, BPE
pieces (a few hundred real-looking merges, then made-up syllable words so that
the special tokens land on their real ids), <|endoftext|>, <|startoftranscript|>,
the language tokens, the task tokens, <|startoflm|>, <|startofprev|>, the
no-speech token, <|notimestamps|> and the 1501 timestamp tokens. So a model
made here is told apart as English-only or multilingual exactly as a real one.

The weights are random but shaped so that decoding is meaningful: the output
embedding is wide (logits far apart compared with float rounding), and a few
directions of the embedding, the final layer norm's beta and the learned
positions hold the timestamp tokens below the text tokens, favour early
timestamps and push <|endoftext|> up as the position grows, so greedy
decoding gives timestamps, text and an end.

    make_whisper_model.py --out DIR --dims test-tiny --seed 1 [--vocab english] [--dtype int8]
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


def to_symbols(text):
    order, chars = byte_symbols()
    table = dict(zip(order, chars))
    return "".join(table[b] for b in text.encode("utf-8"))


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
    q, _ = np.linalg.qr(rng.standard_normal((d, k)))
    return q.T.astype(np.float32)  # k rows


def make_variables(dims_name, tokens, seed):
    n_mels, d, heads, n_enc, n_dec, _ = DIMS[dims_name]
    V = len(tokens)
    w = Weights(seed)
    v = {}

    def linear(prefix, out_dim, in_dim, gain=1.0, zero_rows=None):
        v[prefix + "/weight"] = w.normal(prefix + "/weight", (out_dim, in_dim), gain / np.sqrt(in_dim))
        b = w.normal(prefix + "/bias", (out_dim,), 0.02)
        if zero_rows is not None:
            b[zero_rows] = 0.0  # the key projection has no bias
        v[prefix + "/bias"] = b

    def norm(prefix):
        v[prefix + "/gamma"] = 1.0 + w.normal(prefix + "/gamma", (d,), 0.1)
        v[prefix + "/beta"] = w.normal(prefix + "/beta", (d,), 0.05)

    def ffn(prefix):
        norm(prefix + "/layer_norm")
        linear(prefix + "/linear_0", 4 * d, d)
        linear(prefix + "/linear_1", d, 4 * d, gain=0.5)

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
        linear(p + "/self_attention/linear_1", d, d, gain=0.5)
        ffn(p + "/ffn")
    norm("encoder/layer_norm")

    # Decoder.
    for i in range(n_dec):
        p = "decoder/layer_%d" % i
        norm(p + "/self_attention/layer_norm")
        linear(p + "/self_attention/linear_0", 3 * d, d, zero_rows=slice(d, 2 * d))
        linear(p + "/self_attention/linear_1", d, d, gain=0.5)
        norm(p + "/attention/layer_norm")
        linear(p + "/attention/linear_0", d, d)
        linear(p + "/attention/linear_1", 2 * d, d, zero_rows=slice(0, d))
        linear(p + "/attention/linear_2", d, d, gain=0.5)
        ffn(p + "/ffn")

    # Output side. Logits are h . E[i] with h the final layer norm's output
    # (|h| about sqrt(d)); the random part of E gives text logits a spread of
    # about TEXT_STD. Directions u[0..3] carry the structure.
    rng = w.rng("structure")
    u = orthonormal(rng, d, 4)
    index = {t: i for i, t in enumerate(tokens)}
    eot = index["<|endoftext|>"]
    ts_begin = index["<|0.00|>"]
    sot = index["<|startoftranscript|>"]
    TEXT_STD = 7.0
    E = w.normal("decoder/embeddings/weight", (V, d), TEXT_STD / np.sqrt(d))
    # Remove the structure directions from the random part, then set them.
    E -= (E @ u.T) @ u
    k = np.arange(1501, dtype=np.float32)
    ts_rows = slice(ts_begin, ts_begin + 1501)
    E[ts_rows] *= 0.6
    E[ts_rows] += np.outer(-2.2 - 0.004 * k, u[0])          # below text, early ones first
    E[eot] += -1.5 * u[0] + 2.0 * u[1]                      # eot rises with the position
    E[sot:ts_begin] += np.outer(np.full(ts_begin - sot, -1.0, np.float32), u[0])
    E[:ts_begin] += np.outer(w.normal("text_bias", (ts_begin,), 0.3), u[2])
    v["decoder/embeddings/weight"] = E.astype(np.float32)

    pos = w.normal("decoder/position_encodings/encodings", (N_TEXT_CTX, d), 0.3)
    ramp = np.linspace(-4.0, 6.0, N_TEXT_CTX, dtype=np.float32)
    pos -= (pos @ u[:2].T) @ u[:2]
    pos += np.outer(ramp, u[1])
    v["decoder/position_encodings/encodings"] = pos.astype(np.float32)

    norm("decoder/layer_norm")
    beta = v["decoder/layer_norm/beta"]
    beta -= (beta @ u.T) @ u
    beta += 3.0 * u[0] + 1.0 * u[2]
    v["decoder/layer_norm/beta"] = beta.astype(np.float32)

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
