#!/usr/bin/env python3
"""Prints the engine bench's main figures from several runs of the Linux build
and of the Windows build side by side: min / median / max and the ratio of the
medians (Windows / Linux)."""
import re
import statistics
import sys

FIGURES = [
    ("load, ms", r"load\s+([\d.]+) ms"),
    ("encoder per 30 s window, ms", r"encoder per 30 s window\s+([\d.]+) ms"),
    ("encoder cpu, ms", r"; cpu\s+([\d.]+) ms; linear"),
    ("decoder per token, ms", r"decoder per token, beam 1\s+([\d.]+) ms"),
    ("decoder step / reading it, x", r"the step takes ([\d.]+) x that"),
    ("end to end, 5 s, ms", r"end to end, 5 s with \d+ tokens\s+([\d.]+) ms"),
    ("peak memory, MB", r"peak memory\s+([\d.]+) MB"),
]


def figures(path):
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except FileNotFoundError:
        return {}
    return {name: [float(v) for v in re.findall(pattern, text)] for name, pattern in FIGURES}


def spread(values):
    if not values:
        return "-", None
    median = statistics.median(values)
    return f"{min(values):.1f} / {median:.1f} / {max(values):.1f}", median


def main():
    linux, windows = figures(sys.argv[1]), figures(sys.argv[2])
    print(f"{'figure':<30} {'Linux':>26} {'Windows (Wine)':>26} {'ratio':>7}")
    for name, _ in FIGURES:
        l_text, l_median = spread(linux.get(name, []))
        w_text, w_median = spread(windows.get(name, []))
        ratio = f"{w_median / l_median:.2f}" if l_median and w_median else "-"
        print(f"{name:<30} {l_text:>26} {w_text:>26} {ratio:>7}")


if __name__ == "__main__":
    main()
