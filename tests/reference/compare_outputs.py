#!/usr/bin/python3
"""Compares an engine's output directory with the reference's.

Both directories hold what whisper_reference.py writes (features.npy,
encoder_output.npy, first_logits.npy, result.json); the engine side may leave
out any .npy file it does not produce, and any result.json field it does not
produce except the tokens and the text.

    compare_outputs.py --expected REFDIR --actual ENGINEDIR
        [--features-atol 1e-5] [--rtol 1e-4] [--time-atol 1e-6]

Arrays: features within an absolute tolerance; encoder output and logits
within rtol times the largest magnitude of the expected array. Tokens of every
window, segment tokens, texts and the language must be identical; times,
probabilities and log-probabilities close. Exit status 0 when all agree, 1
otherwise, with one line per difference.
"""

import argparse
import json
import os
import sys

import numpy as np


def compare_arrays(name, expected, actual, atol=None, rtol=None):
    if expected.shape != actual.shape:
        return ["%s: shape %s, expected %s" % (name, actual.shape, expected.shape)]
    diff = np.abs(expected.astype(np.float64) - actual.astype(np.float64))
    if not np.isfinite(actual).all():
        return ["%s: not finite" % name]
    limit = atol if atol is not None else rtol * max(float(np.abs(expected).max()), 1e-30)
    worst = float(diff.max()) if diff.size else 0.0
    if worst > limit:
        where = np.unravel_index(int(diff.argmax()), diff.shape)
        return ["%s: max difference %.3g at %s exceeds %.3g" % (name, worst, tuple(int(i) for i in where), limit)]
    return []


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def compare_results(expected, actual, close=1e-4, time_atol=1e-6):
    out = []
    if "language" in actual and actual["language"] != expected["language"]:
        out.append("language %r, expected %r" % (actual["language"], expected["language"]))
    if "language_probability" in actual and \
            abs(actual["language_probability"] - expected["language_probability"]) > close:
        out.append("language_probability %.6f, expected %.6f" % (actual["language_probability"],
                                                                  expected["language_probability"]))
    if "windows" in actual:
        ew, aw = expected["windows"], actual["windows"]
        for i, (e, a) in enumerate(zip(ew, aw)):
            for key in ("seek", "prompt", "tokens"):
                if key in a and a[key] != e[key]:
                    j = first_difference(a[key], e[key]) if isinstance(e[key], list) else None
                    out.append("window %d %s differ%s" % (i, key, "" if j is None else " from index %d" % j))
            for key in ("no_speech_prob", "avg_logprob"):
                if key in a and abs(a[key] - e[key]) > close * max(1.0, abs(e[key])):
                    out.append("window %d %s %.6g, expected %.6g" % (i, key, a[key], e[key]))
        if len(ew) != len(aw):
            out.append("%d windows, expected %d" % (len(aw), len(ew)))
    es, as_ = expected["segments"], actual["segments"]
    if len(es) != len(as_):
        out.append("%d segments, expected %d" % (len(as_), len(es)))
    for i, (e, a) in enumerate(zip(es, as_)):
        if a.get("tokens", e["tokens"]) != e["tokens"]:
            out.append("segment %d tokens differ" % i)
        if a["text"] != e["text"]:
            out.append("segment %d text %r, expected %r" % (i, a["text"], e["text"]))
        for key in ("start", "end"):
            if abs(a[key] - e[key]) > time_atol:
                out.append("segment %d %s %.6f, expected %.6f" % (i, key, a[key], e[key]))
        for key in ("no_speech_prob", "avg_logprob"):
            if key in a and abs(a[key] - e[key]) > close * max(1.0, abs(e[key])):
                out.append("segment %d %s %.6g, expected %.6g" % (i, key, a[key], e[key]))
    if actual["text"] != expected["text"]:
        out.append("text %r, expected %r" % (actual["text"], expected["text"]))
    return out


def compare_dirs(expected_dir, actual_dir, features_atol=1e-5, rtol=1e-4, time_atol=1e-6):
    problems = []
    for name, kw in (("features", dict(atol=features_atol)), ("encoder_output", dict(rtol=rtol)),
                     ("first_logits", dict(rtol=rtol))):
        a_path = os.path.join(actual_dir, name + ".npy")
        e_path = os.path.join(expected_dir, name + ".npy")
        if os.path.exists(a_path) and os.path.exists(e_path):
            problems += compare_arrays(name, np.load(e_path), np.load(a_path), **kw)
    with open(os.path.join(expected_dir, "result.json"), encoding="utf-8") as f:
        expected = json.load(f)
    with open(os.path.join(actual_dir, "result.json"), encoding="utf-8") as f:
        actual = json.load(f)
    problems += compare_results(expected, actual, time_atol=time_atol)
    return problems


def main(argv=None):
    ap = argparse.ArgumentParser(description="compare engine outputs with the reference's")
    ap.add_argument("--expected", required=True)
    ap.add_argument("--actual", required=True)
    ap.add_argument("--features-atol", type=float, default=1e-5)
    ap.add_argument("--rtol", type=float, default=1e-4)
    ap.add_argument("--time-atol", type=float, default=1e-6)
    args = ap.parse_args(argv)
    problems = compare_dirs(args.expected, args.actual, args.features_atol, args.rtol, args.time_atol)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
