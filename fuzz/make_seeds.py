#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small valid files of each kind
and a few near misses, so that the fuzzer starts from the formats' structure.

Usage: make_seeds.py OUT_DIR   (one sub-folder per target, named like the target)
Standard library only.
"""
import json
import os
import struct
import sys


def crlf(text):
    return text.replace("\n", "\r\n").encode("ascii")


def settings_seeds():
    full = {
        "language": "en",
        "favorite_languages": ["en", "auto", "de"],
        "hotkey": "<alt>+<space>",
        "threads": 4,
        "engine": "ctranslate2_whisper",
        "model": "auto",
        "insertion_mode": "clipboard",
        "restore_clipboard": True,
        "input_device": None,
    }
    yield "full", crlf(json.dumps(full, indent=2))
    odd = dict(full, hotkey="Ctrl + Shift + Space", threads=-1, model="large-v3",
               input_device=3, language="\u00e9\u4e2d", extra={"nested": [1, 2.5e300, "x"]})
    yield "odd", json.dumps(odd, ensure_ascii=True).encode()
    yield "raw_utf8", json.dumps(odd, ensure_ascii=False).encode("utf-8")
    yield "empty_object", b"{}"
    yield "array", b"[1,2,3]"
    yield "bom", b"\xef\xbb\xbf{}"
    yield "truncated", crlf(json.dumps(full, indent=2))[:40]
    yield "deep", b"{\"a\":" + b"[" * 600 + b"]" * 600 + b"}"
    yield "numbers", b'{"threads": 18446744073709551615, "model": -9223372036854775808, "x": 1e-400}'


def history_seeds():
    entries = [{"ts": 1700000000 + i, "text": t} for i, t in enumerate(
        ["hello world", "caf\u00e9 \u2603", "line\r\nbreak", "", "\"quoted\" \\ back"])]
    yield "entries", json.dumps(entries, indent=2, ensure_ascii=False).replace("\n", "\r\n").encode("utf-8")
    yield "odd_entries", json.dumps([1, None, {"text": 5}, {"ts": "x"}, ["a"], {"text": "ok"}]).encode()
    yield "many", json.dumps([{"ts": i, "text": "t%d" % i} for i in range(30)]).encode()
    yield "object", b'{"ts": 1, "text": "not a list"}'
    yield "empty", b""
    yield "escapes", b'[{"ts": 1, "text": "\\ud83d\\ude00 \\u0000 \\ud800"}]'


def wav(rate=16000, channels=1, bits=16, fmt=1, samples=(0, 1000, -1000, 32767, -32768), extra_chunks=b"",
        data_size=None, riff_size=None, fmt_size=16, extensible_sub=1):
    data = b"".join(struct.pack("<h", s) for s in samples)
    block = channels * bits // 8
    fmt_body = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits)
    if fmt == 0xFFFE:
        fmt_size = 40
        sub = struct.pack("<H", extensible_sub) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt_body += struct.pack("<HHI", 22, bits, 3) + sub
    fmt_chunk = b"fmt " + struct.pack("<I", fmt_size) + fmt_body[:fmt_size]
    data_chunk = b"data" + struct.pack("<I", len(data) if data_size is None else data_size) + data
    body = b"WAVE" + fmt_chunk + extra_chunks + data_chunk
    return b"RIFF" + struct.pack("<I", len(body) if riff_size is None else riff_size) + body


def wav_seeds():
    yield "mono16k", wav()
    yield "stereo44k", wav(rate=44100, channels=2, samples=range(-20, 20))
    yield "extensible", wav(fmt=0xFFFE, channels=2, samples=range(8))
    yield "list_chunk_odd", wav(extra_chunks=b"LIST" + struct.pack("<I", 3) + b"abc\x00")
    yield "float", wav(fmt=3, bits=32, samples=(1, 2, 3, 4))
    yield "data_too_long", wav(data_size=0x7FFFFFFF)
    yield "riff_too_long", wav(riff_size=0xFFFFFFFF)
    yield "odd_data", wav(samples=(1, 2, 3))[:-1]
    yield "zero_channels", wav(channels=0)
    yield "header_only", wav(samples=())[:44]


def cstr(s):
    b = s.encode() + b"\x00"
    return struct.pack("<H", len(b)) + b


def variable(name, shape, dtype_id, raw, version):
    out = cstr(name) + struct.pack("<B", len(shape)) + b"".join(struct.pack("<I", d) for d in shape)
    if version >= 4:
        out += struct.pack("<BI", dtype_id, len(raw))
    else:
        item = {0: 4, 1: 1, 2: 2}[dtype_id]
        out += struct.pack("<BI", item, len(raw) // item)
    return out + raw


def model_bin(version, variables, aliases=()):
    out = struct.pack("<I", version)
    if version >= 2:
        out += cstr("WhisperSpec") + struct.pack("<I", 3)
    out += struct.pack("<I", len(variables))
    for v in variables:
        out += variable(*v, version)
    if version >= 3:
        out += struct.pack("<I", len(aliases))
        for a, t in aliases:
            out += cstr(a) + cstr(t)
    return out


def model_bin_seeds():
    f32 = lambda *xs: b"".join(struct.pack("<f", x) for x in xs)
    common = [
        ("encoder/conv1/weight", [2, 3], 0, f32(1, 2, 3, 4, 5, 6)),
        ("decoder/embeddings/weight", [2, 2], 1, bytes([1, 255, 127, 128])),
        ("decoder/embeddings/weight_scale", [2], 0, f32(2.0, 0.5)),
        ("num_heads", [], 3, struct.pack("<i", 6)),
    ]
    newer = common + [
        ("half", [3], 4, struct.pack("<3H", 0x3C00, 0x7C00, 0x0001)),
        ("bf16", [1, 2], 5, struct.pack("<2H", 0x3F80, 0xFF80)),
        ("int16", [2], 2, struct.pack("<2h", -5, 5)),
        ("eps", [], 0, f32(1e-5)),
    ]
    yield "v1", model_bin(1, [v for v in common if v[2] in (0, 1)][:1])
    yield "v2", model_bin(2, [common[0], common[1][:2] + (0, f32(1, 2, 3, 4))])
    yield "v3_alias", model_bin(3, [common[0]], [("encoder/alias", "encoder/conv1/weight")])
    yield "v5", model_bin(5, newer, [("shared", "decoder/embeddings/weight")])
    yield "v6", model_bin(6, newer[:4])
    yield "v6_int8_no_scale", model_bin(6, [("w", [2], 1, b"\x01\x02")])
    yield "bad_version", struct.pack("<I", 7) + b"\x00" * 12


def vocabulary_seeds():
    # The first byte picks the file: even vocabulary.json, odd vocabulary.txt.
    specials = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|translate|>", "<|transcribe|>",
                "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>", "<|0.00|>"]
    tokens = ["!", "\"", "a", "\u0120the", "\u0120\u00e2\u013b\u00aa", "(", "\u0120-", "\u0120'"] + specials
    yield "json", b"\x00" + json.dumps(tokens).encode()
    yield "json_escaped", b"\x00" + json.dumps(tokens, ensure_ascii=False).encode("utf-8")
    yield "txt", b"\x01" + "\n".join(tokens).encode("utf-8")
    yield "txt_crlf", b"\x01" + "\r\n".join(tokens).encode("utf-8") + b"\r\n"
    yield "txt_bytes", b"\x01" + b"\xff\xfe\n\xc3\n\xf4\x90\x80\x80\n" + "\n".join(specials).encode()
    yield "json_not_list", b"\x00" + b'{"a": 1}'
    yield "json_numbers", b"\x00" + b'["a", 1]'


def model_config_seeds():
    # config.json, then optionally a NUL and preprocessor_config.json.
    config = {"suppress_ids": [1, 2, 7, 8], "suppress_ids_begin": [220, 50257],
              "lang_ids": [50259, 50260], "alignment_heads": [[1, 0]]}
    pre = {"feature_size": 80, "sampling_rate": 16000, "n_fft": 400, "hop_length": 160}
    yield "both", json.dumps(config).encode() + b"\x00" + json.dumps(pre).encode()
    yield "config_only", json.dumps(config, indent=2).encode()
    yield "nulls", b'{"suppress_ids": null, "lang_ids": []}\x00{"feature_size": 128}'
    yield "bad_types", b'{"suppress_ids": [1.5, "x"]}\x00{"feature_size": "80", "sampling_rate": 8000}'
    yield "huge", b'{"lang_ids": [99999999999999999999, -1]}\x00{"feature_size": 4294967296}'


def tokenizer_seeds():
    # Extra tokens (one a line), an empty line, then ids.
    yield "plain", b"\n" + bytes([0, 10, 0, 20, 1, 1, 1, 2])
    yield "extra", b"\xc3\xa9\n\xff\xfe\xfd\n\xe2\x99\xaa\n\n" + bytes([1, 6, 1, 7, 1, 8, 0, 40])
    yield "wide", b"\n\xff\x00\x00\x00\x80\xff\xff\xff\xff\x7f\xff\xff\xff\xff" + bytes([1, 20])
    yield "utf8_split", b"\n" + bytes([0, 0xc3 + 4, 0, 0xa9 + 4, 0, 0xe4 + 4])


def hotkey_seeds():
    for i, text in enumerate(["<alt>+<space>", "ctrl+shift+space", "Alt + Space", "<ctrl>+<alt>+a", "<win>+<f24>",
                              "<cmd>+<shift>+\u00e9", "<ctrl>++", "+", "<alt>+<space>+<tab>", "  <CTRL> + x  ",
                              "<ctrl>+\U0001F600", "<shift>+<>", "<alt>+<f99>"]):
        yield "h%02d" % i, text.encode("utf-8")


def clean_text_seeds():
    for i, text in enumerate([" Hello [MUSIC] world (laughs) ", "[unclosed (also", "a\u00a0\u2003b\u3000c",
                              "[line\nbreak] (x\ry)", "((nested)) [[x]]", "\u00e9t\u00e9 \u2028 fin",
                              "\xe2\x80", "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f"]):
        yield "t%02d" % i, text.encode("utf-8", "surrogatepass")


SEEDS = {
    "fuzz_settings": settings_seeds,
    "fuzz_history": history_seeds,
    "fuzz_wav": wav_seeds,
    "fuzz_model_bin": model_bin_seeds,
    "fuzz_vocabulary": vocabulary_seeds,
    "fuzz_model_config": model_config_seeds,
    "fuzz_tokenizer_decode": tokenizer_seeds,
    "fuzz_hotkey": hotkey_seeds,
    "fuzz_clean_text": clean_text_seeds,
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for target, make in SEEDS.items():
        folder = os.path.join(sys.argv[1], target)
        os.makedirs(folder, exist_ok=True)
        for name, data in make():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
