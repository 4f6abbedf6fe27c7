#!/usr/bin/python3
"""A plain numpy Whisper, written to check our C++ engine against.

It reads a CTranslate2-format model directory and transcribes a 16-bit PCM
16 kHz WAV file the way faster-whisper drives CTranslate2: log-mel features,
encoder, decoder, greedy decoding, beam search or best-of sampling with the
logit rules, the temperature fallback, the 30 s window loop with previous-text
conditioning and an initial prompt (GPT-2's byte-level BPE), no-speech skipping
and language detection. Everything is computed in float64 and saved as float32.
Sampling draws from a 64-bit Mersenne Twister seeded as std::mt19937_64, so
that the engine's seeded samples can be compared exactly.

    whisper_reference.py --model DIR --audio WAV --out OUTDIR [--language CODE]
        [--without-timestamps] [--max-new-tokens N] [--beam-size N] [--best-of N]
        [--patience P] [--length-penalty L] [--temperatures 0,0.2,...]
        [--compression-ratio-threshold X] [--log-prob-threshold X]
        [--no-speech-threshold X] [--no-condition-on-previous-text] [--seed N]
        [--compute-type float32|int8] [--initial-prompt TEXT]

The command line defaults to greedy decoding at temperature 0 alone; the
thresholds default to faster-whisper's.

OUTDIR receives features.npy (the first window's normalised log-mel,
[n_mels, 3000], zero-padded after the content), encoder_output.npy ([1500,
d_model]), first_logits.npy (the raw logits of the first decoding step of the
first window, before any token is suppressed) and result.json:
    language, language_probability, text, options (the decoding options used),
    segments: [{start, end, text, tokens, avg_logprob, no_speech_prob}],
    windows: [{seek, prompt, tokens, max_length, no_speech_prob, avg_logprob,
               skipped, temperature, temperatures}]
    (tokens: generated ids without <|endoftext|>; temperatures: every one tried;
    temperature: the one that counts for the prompt reset)
Audio without a single frame of content gives no window and no .npy files.
--compute-type int8 runs the linear layers as the int8 engine does.
--initial-prompt gives text that stands before the previous text in the prompt,
tokenised as faster-whisper's initial_prompt, in the first window and again
after every prompt reset.
"""

import argparse
import json
import math
import os
import struct
import sys
import wave
import zlib

import numpy as np
import regex

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
CHUNK_FRAMES = 3000
TIME_PER_FRAME = 0.01
INPUT_STRIDE = 2
TIME_PRECISION = 0.02
MAX_LENGTH = 448


# ------------------------------------------------------------------ audio

def read_wav(path):
    """16-bit PCM WAV at 16 kHz as float64 in [-1, 1): sample / 32768, channels averaged."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError("%s: not 16-bit PCM" % path)
        if w.getframerate() != SAMPLE_RATE:
            raise ValueError("%s: sample rate %d, expected 16000" % (path, w.getframerate()))
        channels = w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    data = data.reshape(-1, channels).mean(axis=1)
    return data / 32768.0


def write_wav(path, samples):
    """Mono 16 kHz 16-bit PCM; samples are floats in [-1, 1]."""
    pcm = np.clip(np.round(np.asarray(samples) * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(pcm.tobytes())


# ------------------------------------------------------------------ features

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep,
                    f / f_sp)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def mel_filters(n_mels, sr=SAMPLE_RATE, n_fft=N_FFT):
    """Slaney-scale triangles with Slaney area normalisation, [n_mels, n_fft//2 + 1]."""
    fft_freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    mel_pts = np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2.0), n_mels + 2)
    hz_pts = mel_to_hz(mel_pts)
    fdiff = np.diff(hz_pts)
    ramps = hz_pts[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, len(fft_freqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0.0, np.minimum(lower, upper))
    enorm = 2.0 / (hz_pts[2:n_mels + 2] - hz_pts[:n_mels])
    return weights * enorm[:, None]


def hann_periodic(n=N_FFT):
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)


def stft_power(x):
    """|STFT|^2 with centre reflect padding, periodic Hann, [n_fft//2+1, frames]."""
    x = np.pad(x, (N_FFT // 2, N_FFT // 2), mode="reflect")
    n_frames = 1 + (len(x) - N_FFT) // HOP
    idx = np.arange(N_FFT)[None, :] + HOP * np.arange(n_frames)[:, None]
    frames = x[idx] * hann_periodic()[None, :]
    spec = np.fft.rfft(frames, axis=1)
    return (np.abs(spec) ** 2).T


def log_mel(audio, n_mels):
    """The whole file's normalised log-mel, [n_mels, len(audio)//160 + 1]."""
    x = np.concatenate([np.asarray(audio, dtype=np.float64), np.zeros(HOP)])
    power = stft_power(x)[:, :-1]
    mel = mel_filters(n_mels) @ power
    logm = np.log10(np.maximum(mel, 1e-10))
    logm = np.maximum(logm, logm.max() - 8.0)
    return (logm + 4.0) / 4.0


def pad_or_trim(feat, length=CHUNK_FRAMES):
    if feat.shape[1] >= length:
        return feat[:, :length]
    return np.pad(feat, ((0, 0), (0, length - feat.shape[1])))


# ------------------------------------------------------------------ model files

DTYPES = {0: np.float32, 1: np.int8, 2: np.int16, 3: np.int32, 4: np.float16}


class ModelFormatError(Exception):
    pass


def read_model_bin(path):
    """Returns ({name: array}, {alias: target}); bfloat16 is widened to float32."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise ModelFormatError("%s: truncated at byte %d" % (path, pos))
        out = data[pos:pos + n]
        pos += n
        return out

    def u8():
        return take(1)[0]

    def u16():
        return struct.unpack("<H", take(2))[0]

    def u32():
        return struct.unpack("<I", take(4))[0]

    def string():
        n = u16()
        if n == 0:
            raise ModelFormatError("%s: empty string" % path)
        return take(n)[:-1].decode("utf-8")

    version = u32()
    if version < 1 or version > 6:
        raise ModelFormatError("%s: unsupported binary version %d" % (path, version))
    if version >= 2:
        string()
        u32()
    variables = {}
    for _ in range(u32()):
        name = string()
        rank = u8()
        shape = tuple(u32() for _ in range(rank))
        count = int(np.prod(shape)) if rank else 1
        if version >= 4:
            type_id = u8()
            nbytes = u32()
            if type_id == 5:
                raw = np.frombuffer(take(nbytes), dtype="<u2").astype(np.uint32) << 16
                arr = raw.view(np.float32)
            else:
                arr = np.frombuffer(take(nbytes), dtype=np.dtype(DTYPES[type_id]).newbyteorder("<"))
        else:
            item = u8()
            count = u32()
            dt = {4: np.float32, 2: np.int16, 1: np.int8}[item]
            arr = np.frombuffer(take(item * count), dtype=np.dtype(dt).newbyteorder("<"))
        if arr.size != count:
            raise ModelFormatError("%s: %s has %d values for shape %s" % (path, name, arr.size, shape))
        variables[name] = arr.reshape(shape) if rank else arr[0]
    aliases = {}
    if version >= 3:
        for _ in range(u32()):
            alias = string()
            aliases[alias] = string()
    return variables, aliases


class QuantizedWeight:
    """An int8 weight with one scale per output row, as the int8 compute type runs it."""

    def __init__(self, q, scale):
        self.q = q.reshape(q.shape[0], -1).astype(np.float64)
        self.scale = np.asarray(scale, dtype=np.float64)

    @classmethod
    def of(cls, weight):
        rows = weight.reshape(weight.shape[0], -1)
        amax = np.abs(rows).max(axis=1)
        amax[amax == 0] = 127.0
        scale = (127.0 / amax).astype(np.float32).astype(np.float64)
        return cls(np.rint(rows * scale[:, None]), scale)

    def dequantized(self):
        return self.q / self.scale[:, None]


def quantize_rows(x):
    """Per-row symmetric int8 quantization of activations: (q, scale)."""
    amax = np.abs(x).max(axis=-1)
    scale = np.where(amax == 0, 1.0, 127.0 / np.where(amax == 0, 1.0, amax))
    scale = scale.astype(np.float32).astype(np.float64)
    return np.rint(x * scale[..., None]), scale


class Model:
    """Weights in float64. compute_type "int8" keeps every linear weight as
    QuantizedWeight (quantizing float files at load) and the token embedding
    as its dequantized int8 rows; convolutions stay in float."""

    def __init__(self, directory, compute_type="float32"):
        raw, aliases = read_model_bin(os.path.join(directory, "model.bin"))
        for alias, target in aliases.items():
            raw[alias] = raw[target]
            if target + "_scale" in raw:
                raw[alias + "_scale"] = raw[target + "_scale"]
        self.w = {}
        for name, value in raw.items():
            if name.endswith("_scale"):
                continue
            if not isinstance(value, np.ndarray):
                self.w[name] = value
                continue
            quantized = None
            if value.dtype == np.int8 and name + "_scale" in raw:
                quantized = QuantizedWeight(value, raw[name + "_scale"])
                value = quantized.dequantized().reshape(value.shape)
            elif value.dtype == np.int16 and name.endswith("weight"):
                value = value.astype(np.float64) / float(raw.get(name + "_scale", 1000.0))
            else:
                value = value.astype(np.float64)
            if compute_type == "int8" and name.endswith("weight") and "conv" not in name:
                if quantized is None:
                    quantized = QuantizedWeight.of(value)
                if "embeddings" in name:
                    value = quantized.dequantized().reshape(value.shape)
                else:
                    value = quantized
            self.w[name] = value
        self.enc_heads = int(self.w["encoder/num_heads"])
        self.dec_heads = int(self.w["decoder/num_heads"])
        self.n_mels = self.w["encoder/conv1/weight"].shape[1]
        self.d_model = self.w["encoder/conv1/weight"].shape[0]
        self.n_enc = self._count("encoder/layer_")
        self.n_dec = self._count("decoder/layer_")

        vocab_json = os.path.join(directory, "vocabulary.json")
        if os.path.exists(vocab_json):
            with open(vocab_json, encoding="utf-8") as f:
                self.vocab = json.load(f)
        else:
            with open(os.path.join(directory, "vocabulary.txt"), encoding="utf-8", newline="") as f:
                lines = f.read().split("\n")
            if lines and lines[-1] == "":
                lines.pop()
            if lines and all(line.endswith("\r") for line in lines):
                lines = [line[:-1] for line in lines]
            self.vocab = lines
        with open(os.path.join(directory, "config.json"), encoding="utf-8") as f:
            self.config = json.load(f)
        self.tokenizer = Tokenizer(self.vocab)

    def _count(self, prefix):
        n = 0
        while any(k.startswith("%s%d/" % (prefix, n)) for k in self.w):
            n += 1
        return n


# ------------------------------------------------------------------ tokens

GPT2_SPLIT = regex.compile(
    r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""")


def byte_decoder():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    rest = [b for b in range(256) if b not in printable]
    table = {chr(b): b for b in printable}
    for i, b in enumerate(rest):
        table[chr(256 + i)] = b
    return table


class Tokenizer:
    def __init__(self, vocab):
        self.vocab = vocab
        self.index = {t: i for i, t in enumerate(vocab)}
        self.eot = self.index["<|endoftext|>"]
        self.sot = self.index["<|startoftranscript|>"]
        self.translate = self.index["<|translate|>"]
        self.transcribe = self.index["<|transcribe|>"]
        self.sot_lm = self.index["<|startoflm|>"]
        self.sot_prev = self.index["<|startofprev|>"]
        self.no_speech = self.index.get("<|nospeech|>", self.index.get("<|nocaptions|>"))
        self.no_timestamps = self.index["<|notimestamps|>"]
        self.timestamp_begin = self.no_timestamps + 1
        self.multilingual = len(vocab) >= 51865
        self._bytes = byte_decoder()
        self._ranks = None

    def decode(self, ids):
        text = "".join(self.vocab[i] for i in ids if i < self.eot)
        return bytes(self._bytes[c] for c in text).decode("utf-8", errors="replace")

    def encode(self, text):
        """GPT-2's byte-level BPE: each word of the split pattern as bytes, then
        the adjacent pair whose joined token has the lowest id merged, while any is."""
        if self._ranks is None:
            self._ranks = {t: i for i, t in enumerate(self.vocab[:self.eot])}
            self._symbols = {b: c for c, b in self._bytes.items()}
        ids = []
        for word in GPT2_SPLIT.findall(text):
            parts = [self._symbols[b] for b in word.encode("utf-8")]
            while len(parts) > 1:
                ranked = [(self._ranks[parts[i] + parts[i + 1]], i) for i in range(len(parts) - 1)
                          if parts[i] + parts[i + 1] in self._ranks]
                if not ranked:
                    break
                _, i = min(ranked)
                parts[i:i + 2] = [parts[i] + parts[i + 1]]
            ids += [self._ranks[p] for p in parts]
        return ids

    def prompt_tokens(self, text):
        """faster-whisper's initial_prompt: one space, then the stripped text."""
        return self.encode(" " + text.strip())


# ------------------------------------------------------------------ network

_erf = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)).astype(np.float64))


def layer_norm(x, w, prefix, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w[prefix + "/gamma"] + w[prefix + "/beta"]


def matmul_t(x, weight):
    """x @ weight.T, with int8 weights as an integer product of quantized rows."""
    if isinstance(weight, QuantizedWeight):
        qx, sx = quantize_rows(x)
        return (qx @ weight.q.T) / sx[..., None] / weight.scale
    return x @ weight.T


def dense(x, w, prefix):
    y = matmul_t(x, w[prefix + "/weight"])
    if prefix + "/bias" in w:
        y = y + w[prefix + "/bias"]
    return y


def conv1d(x, weight, bias, stride):
    """x [in, T], weight [out, in, 3], padding 1 -> [out, T_out]."""
    xp = np.pad(x, ((0, 0), (1, 1)))
    t_out = (x.shape[1] + 2 - 3) // stride + 1
    cols = np.stack([xp[:, k:k + stride * (t_out - 1) + 1:stride] for k in range(3)], axis=1)
    return np.einsum("oik,ikt->ot", weight, cols) + bias[:, None]


def softmax(x, axis=-1):
    m = np.max(x, axis=axis, keepdims=True)
    e = np.exp(x - m)
    return e / e.sum(axis=axis, keepdims=True)


def log_softmax(x):
    m = np.max(x)
    return x - m - np.log(np.sum(np.exp(x - m)))


def attention(q, k, v, heads, causal_offset=None):
    """q [Tq, d], k/v [Tk, d]; causal_offset is the position of q[0] when masking."""
    tq, d = q.shape
    hd = d // heads
    qh = q.reshape(tq, heads, hd).transpose(1, 0, 2) / math.sqrt(hd)
    kh = k.reshape(-1, heads, hd).transpose(1, 0, 2)
    vh = v.reshape(-1, heads, hd).transpose(1, 0, 2)
    scores = qh @ kh.transpose(0, 2, 1)
    if causal_offset is not None:
        qpos = causal_offset + np.arange(tq)[:, None]
        kpos = np.arange(k.shape[0])[None, :]
        scores = np.where(kpos <= qpos, scores, -np.inf)
    out = softmax(scores) @ vh
    return out.transpose(1, 0, 2).reshape(tq, d)


def encode(model, mel):
    """mel [n_mels, 3000] -> [1500, d_model]."""
    w = model.w
    x = gelu(conv1d(mel, w["encoder/conv1/weight"], w["encoder/conv1/bias"], 1))
    x = gelu(conv1d(x, w["encoder/conv2/weight"], w["encoder/conv2/bias"], 2))
    x = x.T
    x = x + w["encoder/position_encodings/encodings"][:x.shape[0]]
    d = model.d_model
    for i in range(model.n_enc):
        p = "encoder/layer_%d" % i
        h = layer_norm(x, w, p + "/self_attention/layer_norm")
        qkv = dense(h, w, p + "/self_attention/linear_0")
        a = attention(qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:], model.enc_heads)
        x = x + dense(a, w, p + "/self_attention/linear_1")
        h = layer_norm(x, w, p + "/ffn/layer_norm")
        x = x + dense(gelu(dense(h, w, p + "/ffn/linear_0")), w, p + "/ffn/linear_1")
    return layer_norm(x, w, "encoder/layer_norm")


class Decoder:
    """Decoder with a self-attention cache. A cache is a tuple of per-layer (K, V)
    arrays that are never modified in place, so beams may share them."""

    def __init__(self, model, encoder_output):
        self.model = model
        w = model.w
        d = model.d_model
        self.cross = []
        for i in range(model.n_dec):
            kv = dense(encoder_output, w, "decoder/layer_%d/attention/linear_1" % i)
            self.cross.append((kv[:, :d], kv[:, d:]))

    def empty_cache(self):
        d = self.model.d_model
        return tuple((np.zeros((0, d)), np.zeros((0, d))) for _ in range(self.model.n_dec))

    def forward(self, tokens, cache):
        """Runs tokens after the cached ones; returns (logits [len, V], new cache)."""
        w = self.model.w
        d = self.model.d_model
        offset = cache[0][0].shape[0]
        tokens = np.asarray(tokens)
        x = w["decoder/embeddings/weight"][tokens] + \
            w["decoder/position_encodings/encodings"][offset:offset + len(tokens)]
        new_cache = []
        for i in range(self.model.n_dec):
            p = "decoder/layer_%d" % i
            h = layer_norm(x, w, p + "/self_attention/layer_norm")
            qkv = dense(h, w, p + "/self_attention/linear_0")
            k = np.concatenate([cache[i][0], qkv[:, d:2 * d]])
            v = np.concatenate([cache[i][1], qkv[:, 2 * d:]])
            new_cache.append((k, v))
            a = attention(qkv[:, :d], k, v, self.model.dec_heads, causal_offset=offset)
            x = x + dense(a, w, p + "/self_attention/linear_1")
            h = layer_norm(x, w, p + "/attention/layer_norm")
            q = dense(h, w, p + "/attention/linear_0")
            a = attention(q, self.cross[i][0], self.cross[i][1], self.model.dec_heads)
            x = x + dense(a, w, p + "/attention/linear_2")
            h = layer_norm(x, w, p + "/ffn/layer_norm")
            x = x + dense(gelu(dense(h, w, p + "/ffn/linear_0")), w, p + "/ffn/linear_1")
        x = layer_norm(x, w, "decoder/layer_norm")
        return matmul_t(x, w["decoder/projection/weight"]), tuple(new_cache)


# ------------------------------------------------------------------ logit rules

class Rules:
    """The token masks applied before each decoding step."""

    def __init__(self, tok, suppress, suppress_begin, timestamps, max_initial_index=50):
        self.tok = tok
        self.suppress = np.array(sorted(set(suppress)), dtype=np.int64)
        self.suppress_begin = np.array(sorted(set(suppress_begin)), dtype=np.int64)
        self.timestamps = timestamps
        self.max_initial = tok.timestamp_begin + max_initial_index

    def apply(self, logits, generated):
        """Returns a copy of logits with disabled ids at -inf; generated excludes the start token."""
        tok = self.tok
        out = logits.copy()
        step = len(generated)
        if len(self.suppress):
            out[self.suppress] = -np.inf
        if step == 0 and len(self.suppress_begin):
            out[self.suppress_begin] = -np.inf
        if not self.timestamps:
            return out
        tb = tok.timestamp_begin
        out[tok.no_timestamps] = -np.inf
        check = False
        if step == 0:
            out[:tb] = -np.inf
            out[self.max_initial + 1:] = -np.inf
        else:
            last = generated[-1]
            if last >= tb:
                penultimate = generated[-2] if step >= 2 else last
                if penultimate >= tb:
                    out[tb:] = -np.inf
                else:
                    out[:tok.eot] = -np.inf
                    out[tb:last] = -np.inf
                    check = True
            else:
                check = True
                for t in reversed(generated):
                    if t >= tb:
                        out[tb:t + 1] = -np.inf
                        break
        if check:
            lp = log_softmax(out)
            ts = lp[tb:]
            finite = ts[np.isfinite(ts)]
            if len(finite):
                m = finite.max()
                lse = m + np.log(np.sum(np.exp(finite - m)))
                if lse > lp[:tb].max():
                    out[:tb] = -np.inf
        return out


def timestamp_rule_mask(tok, generated, max_initial_index=50):
    """Which ids the timestamp rules alone leave allowed (for tests), before the probability check."""
    rules = Rules(tok, [], [], True, max_initial_index)
    logits = np.zeros(len(tok.vocab))
    return np.isfinite(rules.apply(logits, generated))


# ------------------------------------------------------------------ decoding

def greedy(decoder, cache, start, rules, max_length):
    """Returns (tokens without eot, cumulative log-prob including eot)."""
    tokens = []
    score = 0.0
    feed = [start]
    for step in range(max_length):
        logits, cache = decoder.forward(feed, cache)
        masked = rules.apply(logits[-1], tokens)
        lp = log_softmax(masked)
        best = int(np.argmax(masked))
        score += lp[best]
        if best == decoder.model.tokenizer.eot:
            break
        tokens.append(best)
        feed = [best]
    return tokens, score


def round_half_away(x):
    """std::round on a float32 product, as the beam search's patience uses it."""
    x = float(np.float32(x))
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def hypothesis_score(cum, length, length_penalty):
    """cum / length**length_penalty; an empty hypothesis ranks last unless there is no penalty."""
    if length_penalty == 0:
        return cum
    if length == 0:
        return -np.inf if cum < 0 else cum
    return cum / (length ** length_penalty)


def best_hypothesis(finished, length_penalty):
    """The first of the best-ranked (tokens, cum) pairs."""
    best = finished[0]
    for h in finished[1:]:
        if hypothesis_score(h[1], len(h[0]), length_penalty) > \
                hypothesis_score(best[1], len(best[0]), length_penalty):
            best = h
    return best


def beam_search(decoder, cache, start, rules, max_length, beam_size=5, patience=1.0,
                length_penalty=1.0):
    """Beam search as CTranslate2 runs it; returns (tokens, cumulative log-prob).

    Each step keeps 2*beam candidates; a candidate ending in eot finishes a
    hypothesis and its place goes to the next unused candidate that does not.
    Search stops once round(beam*patience) hypotheses are done (with no length
    penalty: once the top beam has finished) or at the last step; the best
    score / length**length_penalty wins.
    """
    eot = decoder.model.tokenizer.eot
    n_cand = 2 * beam_size
    max_hyp = max(1, round_half_away(np.float32(beam_size) * np.float32(patience)))
    logits, cache = decoder.forward([start], cache)
    beams = [([], 0.0, cache, logits[-1])]  # (tokens, score, cache, next logits)
    finished = []
    top_done = False
    for step in range(max_length):
        last_step = step + 1 == max_length
        cand = []
        for b, (toks, score, _, lg) in enumerate(beams):
            lp = log_softmax(rules.apply(lg, toks)) + score
            top = np.argsort(-lp, kind="stable")[:n_cand]
            cand.extend((lp[t], b, int(t)) for t in top)
        cand.sort(key=lambda c: (-c[0], c[1], c[2]))
        cand = cand[:n_cand]
        chosen = []
        secondary = beam_size
        for k in range(min(beam_size, len(cand))):
            score, b, t = cand[k]
            pick = k
            if t == eot or last_step:
                if k == 0:
                    top_done = True
                toks = beams[b][0] + ([] if t == eot else [t])
                finished.append((toks, score))
                for j in range(secondary, len(cand)):
                    if cand[j][2] != eot:
                        pick = j
                        secondary = j + 1
                        break
            chosen.append(cand[pick])
        if last_step:
            break
        if length_penalty == 0:
            if top_done and finished:
                break
        elif len(finished) >= max_hyp:
            break
        new_beams = []
        for score, b, t in chosen:
            toks, _, bcache, _ = beams[b]
            logits, ncache = decoder.forward([t], bcache)
            new_beams.append((toks + [t], score, ncache, logits[-1]))
        beams = new_beams

    return best_hypothesis(finished, length_penalty)


class MT19937_64:
    """The 64-bit Mersenne Twister with the C++ standard's seeding (std::mt19937_64)."""
    N, M = 312, 156
    MASK = (1 << 64) - 1

    def __init__(self, seed):
        self.mt = [seed & self.MASK]
        for i in range(1, self.N):
            prev = self.mt[-1]
            self.mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & self.MASK)
        self.index = self.N

    def _twist(self):
        upper, lower = 0xFFFFFFFF80000000, 0x7FFFFFFF
        mt = self.mt
        for i in range(self.N):
            y = (mt[i] & upper) | (mt[(i + 1) % self.N] & lower)
            v = mt[(i + self.M) % self.N] ^ (y >> 1)
            if y & 1:
                v ^= 0xB5026F5AA96619E9
            mt[i] = v
        self.index = 0

    def next(self):
        if self.index >= self.N:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & self.MASK

    def uniform(self):
        """[0, 1) from the top 53 bits."""
        return (self.next() >> 11) * (2.0 ** -53)


def sample_token(masked, temperature, rng):
    """One draw from softmax(masked / temperature): the first id whose running
    probability sum exceeds a uniform number (the last possible id if none does)."""
    probs = np.exp(log_softmax(masked * (1.0 / temperature)))
    cum = np.cumsum(probs)
    u = rng.uniform()
    i = int(np.searchsorted(cum, u, side="right"))
    if i >= len(cum):
        i = int(np.nonzero(probs)[0][-1])
    return i


def best_of_sampling(decoder, cache, start, rules, max_length, temperature, best_of, rng,
                     length_penalty=1.0):
    """best_of independent samples; each step draws for the unfinished ones in order.
    Scores are log-probabilities of the untempered distribution."""
    eot = decoder.model.tokenizer.eot
    logits, cache = decoder.forward([start], cache)
    samples = [dict(tokens=[], score=0.0, cache=cache, logits=logits[-1], done=False)
               for _ in range(best_of)]
    for step in range(max_length):
        active = [s for s in samples if not s["done"]]
        if not active:
            break
        for s in active:
            masked = rules.apply(s["logits"], s["tokens"])
            t = sample_token(masked, temperature, rng)
            s["score"] += log_softmax(masked)[t]
            if t != eot:
                s["tokens"].append(t)
            if t == eot or step + 1 == max_length:
                s["done"] = True
        for s in active:
            if not s["done"]:
                lg, s["cache"] = decoder.forward([s["tokens"][-1]], s["cache"])
                s["logits"] = lg[-1]
    return best_hypothesis([(s["tokens"], s["score"]) for s in samples], length_penalty)


def compression_ratio(text):
    data = text.encode("utf-8")
    return len(data) / len(zlib.compress(data)) if data else 0.0


# ------------------------------------------------------------------ transcription

def split_segments(tok, tokens, time_offset, segment_size, segment_duration, seek):
    tb = tok.timestamp_begin
    segments = []
    single_ending = len(tokens) >= 2 and tokens[-2] < tb <= tokens[-1]
    consecutive = [i for i in range(1, len(tokens)) if tokens[i] >= tb and tokens[i - 1] >= tb]
    if consecutive:
        slices = list(consecutive)
        if single_ending:
            slices.append(len(tokens))
        last = 0
        for cur in slices:
            part = tokens[last:cur]
            segments.append(dict(start=time_offset + (part[0] - tb) * TIME_PRECISION,
                                 end=time_offset + (part[-1] - tb) * TIME_PRECISION,
                                 tokens=part))
            last = cur
        if single_ending:
            seek += segment_size
        else:
            seek += (tokens[last - 1] - tb) * INPUT_STRIDE
    else:
        duration = segment_duration
        stamps = [t for t in tokens if t >= tb]
        if stamps and stamps[-1] != tb:
            duration = (stamps[-1] - tb) * TIME_PRECISION
        segments.append(dict(start=time_offset, end=time_offset + duration, tokens=list(tokens)))
        seek += segment_size
    return segments, seek


def detect_language(model, features):
    tok = model.tokenizer
    enc = encode(model, pad_or_trim(features[:, :CHUNK_FRAMES]))
    dec = Decoder(model, enc)
    logits, _ = dec.forward([tok.sot], dec.empty_cache())
    ids = list(model.config["lang_ids"])
    probs = softmax(logits[-1][ids])
    best = int(np.argmax(probs))
    return model.vocab[ids[best]][2:-2], float(probs[best])


def suppress_list(model):
    tok = model.tokenizer
    ids = [i for i in model.config.get("suppress_ids", []) if i >= 0]
    ids += [tok.transcribe, tok.translate, tok.sot, tok.sot_prev, tok.sot_lm, tok.no_speech]
    return sorted(set(ids))


class DecodeOptions:
    """faster-whisper's decoding defaults."""

    def __init__(self, **kw):
        self.language = None
        self.without_timestamps = False
        self.max_new_tokens = None
        self.beam_size = 5
        self.best_of = 5
        self.patience = 1.0
        self.length_penalty = 1.0
        self.temperatures = [0.0, 0.2, 0.4, 0.6, 0.8, 1.0]
        self.compression_ratio_threshold = 2.4
        self.log_prob_threshold = -1.0
        self.no_speech_threshold = 0.6
        self.condition_on_previous_text = True
        self.prompt_reset_on_temperature = 0.5
        self.initial_prompt = None
        self.seed = 0
        for k, v in kw.items():
            if not hasattr(self, k):
                raise TypeError("unknown option %s" % k)
            setattr(self, k, v)

    def as_dict(self):
        return dict(vars(self))


def generate_with_fallback(dec, prefix_cache, start, rules, max_length, options, rng, tok):
    """Decodes at each temperature until a result passes; returns
    (tokens, avg_logprob, temperature, temperatures tried)."""
    results = []
    below_cr = []
    tried = []
    for temperature in options.temperatures:
        tried.append(temperature)
        if temperature > 0:
            tokens, cum = best_of_sampling(dec, prefix_cache, start, rules, max_length, temperature,
                                           options.best_of, rng, options.length_penalty)
        elif options.beam_size > 1:
            tokens, cum = beam_search(dec, prefix_cache, start, rules, max_length, options.beam_size,
                                      options.patience, options.length_penalty)
        else:
            tokens, cum = greedy(dec, prefix_cache, start, rules, max_length)
        avg_logprob = cum / (len(tokens) + 1)
        ratio = compression_ratio(tok.decode(tokens).strip())
        result = (tokens, avg_logprob, temperature)
        results.append(result)
        needs_fallback = False
        if ratio > options.compression_ratio_threshold:
            needs_fallback = True
        else:
            below_cr.append(result)
        if avg_logprob < options.log_prob_threshold:
            needs_fallback = True
        if no_speech_of(dec) > options.no_speech_threshold and avg_logprob < options.log_prob_threshold:
            needs_fallback = False
        if not needs_fallback:
            return result + (tried,)
    best = max(below_cr or results, key=lambda r: r[1])
    # The last temperature counts for the prompt reset.
    return (best[0], best[1], options.temperatures[-1], tried)


def no_speech_of(dec):
    return dec.no_speech_prob


def transcribe(model, audio, options=None, dump=None):
    options = options or DecodeOptions()
    tok = model.tokenizer
    features = log_mel(audio, model.n_mels)
    content_frames = features.shape[1] - 1
    language = options.language
    without_timestamps = options.without_timestamps
    max_new_tokens = options.max_new_tokens
    temperatures = options.temperatures or [0.0]
    options.temperatures = temperatures
    rng = MT19937_64(options.seed)

    if not tok.multilingual:
        language, language_probability = "en", 1.0
    elif language is None:
        language, language_probability = detect_language(model, features)
    else:
        language_probability = 1.0
    sot_sequence = [tok.sot]
    if tok.multilingual:
        sot_sequence += [tok.index["<|%s|>" % language], tok.transcribe]

    rules = Rules(tok, suppress_list(model), model.config.get("suppress_ids_begin", []),
                  not without_timestamps)
    # Unlike faster-whisper, the initial prompt also comes back after a prompt reset.
    initial = [] if options.initial_prompt is None else tok.prompt_tokens(options.initial_prompt)
    seek = 0
    all_tokens = []
    prompt_reset_since = 0
    segments = []
    windows = []
    while seek < content_frames:
        time_offset = seek * TIME_PER_FRAME
        segment_size = min(CHUNK_FRAMES, content_frames - seek)
        segment_duration = segment_size * TIME_PER_FRAME
        mel = pad_or_trim(features[:, seek:seek + segment_size])
        enc = encode(model, mel)

        prompt = []
        previous = initial + all_tokens[prompt_reset_since:]
        if previous:
            prompt = [tok.sot_prev] + previous[-(MAX_LENGTH // 2 - 1):]
        sot_index = len(prompt)
        prompt += sot_sequence
        if without_timestamps:
            prompt.append(tok.no_timestamps)

        # faster-whisper passes max_length = prompt + max_new_tokens (or 448);
        # CTranslate2 then allows min(max_length / 2, max_length - start step)
        # new tokens, the start step being the position of the last prompt token.
        total = MAX_LENGTH if max_new_tokens is None else len(prompt) + max_new_tokens
        if total > MAX_LENGTH:
            raise ValueError("prompt plus max_new_tokens exceeds %d" % MAX_LENGTH)
        start_step = len(prompt) - 1
        max_length = min(total // 2, total - start_step)

        dec = Decoder(model, enc)
        cache = dec.empty_cache()
        logits, cache = dec.forward(prompt, cache)
        no_speech_prob = float(softmax(logits[sot_index])[tok.no_speech])
        dec.no_speech_prob = no_speech_prob
        if dump is not None and not windows:
            dump["features"] = mel
            dump["encoder_output"] = enc
            dump["first_logits"] = logits[-1]
        # The decoding loop starts again from the last prompt token with the cache of the rest.
        prefix_cache = tuple((k[:-1], v[:-1]) for k, v in cache)
        tokens, avg_logprob, temperature, tried = generate_with_fallback(
            dec, prefix_cache, prompt[-1], rules, max_length, options, rng, tok)

        window = dict(seek=seek, prompt=prompt, tokens=tokens, max_length=max_length,
                      no_speech_prob=no_speech_prob, avg_logprob=avg_logprob, skipped=False,
                      temperature=temperature, temperatures=tried)
        windows.append(window)
        if no_speech_prob > options.no_speech_threshold and \
                not avg_logprob > options.log_prob_threshold:
            window["skipped"] = True
            seek += segment_size
            continue

        parts, seek = split_segments(tok, tokens, time_offset, segment_size, segment_duration, seek)
        for part in parts:
            text = tok.decode(part["tokens"])
            if part["start"] == part["end"] or not text.strip():
                continue
            all_tokens.extend(part["tokens"])
            segments.append(dict(start=part["start"], end=part["end"], text=text,
                                 tokens=part["tokens"], avg_logprob=avg_logprob,
                                 no_speech_prob=no_speech_prob))
        if not options.condition_on_previous_text or \
                temperature > options.prompt_reset_on_temperature:
            prompt_reset_since = len(all_tokens)

    return dict(language=language, language_probability=language_probability,
                segments=segments, text="".join(s["text"] for s in segments), windows=windows,
                options=options.as_dict())


def main(argv=None):
    ap = argparse.ArgumentParser(description="numpy Whisper reference")
    ap.add_argument("--model", required=True)
    ap.add_argument("--audio", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--language")
    ap.add_argument("--without-timestamps", action="store_true")
    ap.add_argument("--max-new-tokens", type=int)
    ap.add_argument("--beam-size", type=int, default=1)
    ap.add_argument("--best-of", type=int, default=5)
    ap.add_argument("--patience", type=float, default=1.0)
    ap.add_argument("--length-penalty", type=float, default=1.0)
    ap.add_argument("--temperatures", default="0",
                    help="comma-separated, e.g. 0,0.2,0.4,0.6,0.8,1")
    ap.add_argument("--compression-ratio-threshold", type=float, default=2.4)
    ap.add_argument("--log-prob-threshold", type=float, default=-1.0)
    ap.add_argument("--no-speech-threshold", type=float, default=0.6)
    ap.add_argument("--no-condition-on-previous-text", action="store_true")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--compute-type", choices=("float32", "int8"), default="float32")
    ap.add_argument("--initial-prompt")
    args = ap.parse_args(argv)

    model = Model(args.model, args.compute_type)
    audio = read_wav(args.audio)
    dump = {}
    options = DecodeOptions(
        language=args.language, without_timestamps=args.without_timestamps,
        max_new_tokens=args.max_new_tokens, beam_size=args.beam_size, best_of=args.best_of,
        patience=args.patience, length_penalty=args.length_penalty,
        temperatures=[float(t) for t in args.temperatures.split(",") if t.strip()],
        compression_ratio_threshold=args.compression_ratio_threshold,
        log_prob_threshold=args.log_prob_threshold, no_speech_threshold=args.no_speech_threshold,
        condition_on_previous_text=not args.no_condition_on_previous_text, seed=args.seed,
        initial_prompt=args.initial_prompt)
    result = transcribe(model, audio, options, dump=dump)
    os.makedirs(args.out, exist_ok=True)
    for name in ("features", "encoder_output", "first_logits"):
        if name in dump:
            np.save(os.path.join(args.out, name + ".npy"), dump[name].astype(np.float32))
    with open(os.path.join(args.out, "result.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
