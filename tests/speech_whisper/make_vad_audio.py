#!/usr/bin/python3
"""Writes the voice-activity fixtures: 16 kHz mono 16-bit WAVs of espeak-ng
speech placed at known times among silence, pauses, breath-like bursts and
background noise, plus silence and noise alone. Next to each WAV a .json lists
where the speech was put: [[start, end], ...] in samples, each utterance
trimmed to its audible part.

    make_vad_audio.py --out DIR
"""

import argparse
import json
import os
import struct
import subprocess
import tempfile

import numpy as np

SR = 16000

SENTENCES = [
    "Please send the report to the team before Friday.",
    "Six thin sheets slid softly from the shelf.",
    "We will meet again at half past three.",
]
WORDS = ["seven", "fish", "stop", "hello", "thanks", "zero", "after", "shoes"]


def speak(text, voice="en"):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "s.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-w", path, text], check=True)
        with open(path, "rb") as f:
            data = f.read()
    # espeak-ng writes a plain 16-bit mono RIFF at 22050 Hz; find the data chunk.
    rate = struct.unpack_from("<I", data, 24)[0]
    pos = 12
    while data[pos:pos + 4] != b"data":
        pos += 8 + struct.unpack_from("<I", data, pos + 4)[0]
    size = struct.unpack_from("<I", data, pos + 4)[0]
    x = np.frombuffer(data[pos + 8:pos + 8 + size], dtype="<i2").astype(np.float64) / 32768.0
    x = resample(x, rate)
    # Trim to the audible part so that the recorded span is the speech itself.
    loud = np.nonzero(np.abs(x) > 2e-3)[0]
    x = x[loud[0]:loud[-1] + 1]
    return 0.5 * x / np.max(np.abs(x))


def resample(x, rate):
    if rate == SR:
        return x
    n_out = int(round(len(x) * SR / rate))
    spec = np.fft.rfft(x)
    keep = n_out // 2 + 1
    spec = spec[:keep] if len(spec) >= keep else np.pad(spec, (0, keep - len(spec)))
    return np.fft.irfft(spec, n_out) * (n_out / len(x))


def white(n, rng):
    return rng.standard_normal(n)


def pink(n, rng):
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spec))
    f[0] = 1
    y = np.fft.irfft(spec / np.sqrt(f), n)
    return y / np.std(y)


def hum(n, rng):
    t = np.arange(n) / SR
    y = sum(a * np.sin(2 * np.pi * 50 * k * t + rng.uniform(0, 6.3)) for k, a in [(1, 1.0), (2, 0.5), (3, 0.3), (5, 0.1)])
    return y / np.std(y)


def breath(rng):
    n = int(rng.uniform(0.25, 0.45) * SR)
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / SR)
    spec *= np.exp(-((f - 1400) / 900) ** 2)
    y = np.fft.irfft(spec, n)
    y *= np.sin(np.pi * np.arange(n) / n) ** 2
    return 0.03 * y / np.max(np.abs(y))


def layout(pieces, lead, tail):
    """pieces: list of (audio, gap_after_seconds, is_speech). Returns (signal, spans)."""
    out = [np.zeros(int(lead * SR))]
    pos = len(out[0])
    spans = []
    for audio, gap, is_speech in pieces:
        if is_speech:
            spans.append([pos, pos + len(audio)])
        out.append(audio)
        out.append(np.zeros(int(gap * SR)))
        pos += len(audio) + int(gap * SR)
    out.append(np.zeros(int(tail * SR)))
    return np.concatenate(out), spans


def mix(speech, spans, noise, snr_db):
    active = np.concatenate([speech[a:b] for a, b in spans])
    p_speech = np.mean(active ** 2)
    return speech + noise * np.sqrt(p_speech / 10 ** (snr_db / 10)) / np.std(noise)


def write_wav(path, x):
    pcm = np.round(np.clip(x, -1, 1) * 32767).astype("<i2").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, SR, SR * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(pcm)) + pcm)


def save(out, name, x, spans):
    write_wav(os.path.join(out, name + ".wav"), x)
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump(spans, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    out = ap.parse_args().out
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(7)

    s = [speak(t) for t in SENTENCES]
    # Sentences: silence before and after, a short pause and a long one.
    sentences, spans = layout([(s[0], 0.7, True), (s[1], 2.8, True), (s[2], 0.0, True)], 1.2, 1.5)
    dither = 1e-4 * white(len(sentences), rng)
    save(out, "sentences", sentences + dither, spans)

    # Single words with short gaps and breaths between some of them.
    pieces = []
    for i, w in enumerate(WORDS):
        pieces.append((speak(w, "en+f3" if i % 2 else "en"), rng.uniform(0.15, 0.3), True))
        if i % 3 == 1:
            pieces.append((breath(rng), rng.uniform(0.1, 0.2), False))
    words, word_spans = layout(pieces, 0.6, 0.8)
    save(out, "words", words + 1e-4 * white(len(words), rng), word_spans)

    # Speech in background noise.
    n = len(sentences)
    save(out, "sentences_white_20db", mix(sentences, spans, white(n, rng), 20), spans)
    save(out, "sentences_pink_10db", mix(sentences, spans, pink(n, rng), 10), spans)
    save(out, "sentences_hum_10db", mix(sentences, spans, hum(n, rng), 10), spans)
    save(out, "sentences_white_5db", mix(sentences, spans, white(n, rng), 5), spans)
    save(out, "words_pink_10db", mix(words, word_spans, pink(len(words), rng), 10), word_spans)

    # No speech at all.
    n = 6 * SR
    save(out, "silence", np.zeros(n), [])
    save(out, "silence_dither", 3e-5 * white(n, rng), [])
    save(out, "noise_white", 0.03 * white(n, rng), [])
    save(out, "noise_pink", 0.05 * pink(n, rng), [])
    save(out, "noise_hum", 0.05 * hum(n, rng) + 1e-3 * white(n, rng), [])
    breaths, _ = layout([(breath(rng), rng.uniform(1.0, 2.0), False) for _ in range(3)], 0.8, 0.5)
    save(out, "breaths", breaths + 3e-4 * white(len(breaths), rng), [])


if __name__ == "__main__":
    main()
