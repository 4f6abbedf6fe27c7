#!/usr/bin/python3
"""Writes a deterministic 16 kHz mono 16-bit WAV for the engine's tests: voiced
tone bursts with formant-like harmonics, glides, noise and pauses."""

import argparse
import struct

import numpy as np

SR = 16000


def make(seconds, seed):
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    t = np.arange(n) / SR
    out = np.zeros(n)
    pos = 0
    while pos < n:
        length = int(rng.uniform(0.15, 0.6) * SR)
        gap = int(rng.uniform(0.02, 0.4) * SR)
        end = min(n, pos + length)
        seg = t[pos:end] - t[pos]
        f0 = rng.uniform(90, 240) * (1 + 0.3 * seg / max(seg[-1], 1e-3) * rng.uniform(-1, 1))
        phase = 2 * np.pi * np.cumsum(f0) / SR
        voiced = sum(np.sin(k * phase) / k for k in range(1, 12))
        env = np.sin(np.pi * np.arange(end - pos) / max(end - pos, 1)) ** 2
        out[pos:end] += 0.25 * voiced * env
        pos = end + gap
    out += 0.003 * rng.standard_normal(n)
    return np.clip(out, -1, 1)


def write_wav(path, x):
    pcm = np.round(x * 32767).astype("<i2").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, SR, SR * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(pcm)) + pcm)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--seed", type=int, required=True)
    a = ap.parse_args()
    write_wav(a.out, make(a.seconds, a.seed))


if __name__ == "__main__":
    main()
