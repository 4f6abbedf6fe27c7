"""Checks of the numpy reference and the model generator against facts that do
not come from either of them: filterbank and STFT properties, GPT-2's byte
alphabet, the CTranslate2 file layout, hand-worked decoding cases."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import compare_outputs  # noqa: E402
import make_whisper_model as gen  # noqa: E402
import whisper_reference as ref  # noqa: E402


class MelFilterTest(unittest.TestCase):
    def test_first_filter_value_of_the_80_mel_bank(self):
        # Slaney scale: 81 equal steps up to mel(8000 Hz); the first triangle rises
        # over 0..37.24 Hz and falls to 74.48 Hz; bin 1 is 40 Hz.
        f = ref.mel_filters(80)
        self.assertEqual(f.shape, (80, 201))
        self.assertAlmostEqual(f[0, 1], 0.0248626, places=6)
        self.assertEqual(f[0, 0], 0.0)
        self.assertEqual(np.count_nonzero(f[0]), 1)

    def test_triangles_have_unit_area_in_hz_and_cover_the_band(self):
        for n_mels in (80, 128):
            f = ref.mel_filters(n_mels)
            self.assertTrue((f >= 0).all())
            peaks = f.argmax(axis=1)
            self.assertTrue((np.diff(peaks) >= 0).all())
            # Wide filters (upper half of the bank) integrate to ~1 over Hz with 40 Hz bins.
            areas = f.sum(axis=1) * 40.0
            np.testing.assert_allclose(areas[n_mels * 3 // 4:], 1.0, atol=0.05)
            self.assertGreater(f[-1, 199], 0.0)

    def test_slaney_mel_scale_points(self):
        self.assertAlmostEqual(float(ref.hz_to_mel(1000.0)), 15.0)
        self.assertAlmostEqual(float(ref.hz_to_mel(8000.0)), 45.245640471924965, places=9)
        self.assertAlmostEqual(float(ref.mel_to_hz(ref.hz_to_mel(3456.0))), 3456.0, places=6)


class StftTest(unittest.TestCase):
    def test_pure_tone_peaks_at_its_bin_with_the_hann_gain(self):
        n = 16000
        amplitude = 0.5
        for k in (10, 25, 100):
            tone = amplitude * np.sin(2 * np.pi * 40.0 * k * np.arange(n) / 16000)
            power = ref.stft_power(tone)
            self.assertEqual(power.shape, (201, 1 + n // 160))
            mid = power[:, 50]
            self.assertEqual(int(mid.argmax()), k)
            # Periodic Hann sums to N/2; a sine of amplitude A gives |X_k| = A * N / 4.
            self.assertAlmostEqual(np.sqrt(mid[k]), amplitude * 400 / 4, places=6)

    def test_frames_are_centred_on_multiples_of_the_hop(self):
        # An impulse at sample 160 * t lands in the middle of frame t, where the
        # window is 1: |X| is flat at 1 over all bins.
        for t in (0, 3, 10):
            x = np.zeros(4000)
            x[160 * t] = 1.0
            power = ref.stft_power(x)
            self.assertEqual(int(power.sum(axis=0).argmax()), t)
            np.testing.assert_allclose(power[:, t], 1.0, atol=1e-12)

    def test_matches_a_direct_dft(self):
        rng = np.random.default_rng(3)
        x = rng.standard_normal(2000)
        padded = np.concatenate([x[200:0:-1], x, x[-2:-202:-1]])  # reflect, edge not repeated
        n = np.arange(400)
        k = np.arange(201)[:, None]
        for t in (0, 5, 12):
            frame = padded[160 * t:160 * t + 400] * (0.5 - 0.5 * np.cos(2 * np.pi * n / 400))
            direct = np.abs((frame * np.exp(-2j * np.pi * k * n / 400)).sum(axis=1)) ** 2
            np.testing.assert_allclose(ref.stft_power(x)[:, t], direct, rtol=1e-9, atol=1e-9)

    def test_periodic_hann(self):
        w = ref.hann_periodic()
        self.assertEqual(w[0], 0.0)
        self.assertAlmostEqual(w[200], 1.0)
        self.assertAlmostEqual(w.sum(), 200.0)


class LogMelTest(unittest.TestCase):
    def test_frame_count_and_silence(self):
        for n in (0, 1, 199, 160 * 50, 160 * 50 + 159):
            m = ref.log_mel(np.zeros(n), 80)
            self.assertEqual(m.shape, (80, n // 160 + 1))
            # log10(1e-10) = -10 everywhere, then (x + 4) / 4.
            np.testing.assert_allclose(m, -1.5)

    def test_global_clamp_and_scaling(self):
        rng = np.random.default_rng(0)
        audio = np.concatenate([np.zeros(8000), 0.3 * rng.standard_normal(8000), np.zeros(8000)])
        m = ref.log_mel(audio, 128)
        self.assertEqual(m.shape[0], 128)
        self.assertAlmostEqual(m.min(), m.max() - 2.0, places=9)  # 8 decades, divided by 4
        # The loud middle frames hold the maximum, the silent ends the floor.
        self.assertGreater(m[:, 75:90].max(), m[:, 5:40].max())
        np.testing.assert_allclose(m[:, 5:40], m.min())

    def test_window_padding_is_zero_in_the_normalised_domain(self):
        m = ref.pad_or_trim(np.ones((80, 10)))
        self.assertEqual(m.shape, (80, 3000))
        self.assertTrue((m[:, 10:] == 0).all())
        self.assertEqual(ref.pad_or_trim(np.ones((80, 3500))).shape, (80, 3000))


class TokenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vocab = gen.build_vocabulary(True, False)
        cls.tok = ref.Tokenizer(cls.vocab)

    def ids(self, *pieces):
        return [self.tok.index[p] for p in pieces]

    def test_byte_level_decoding(self):
        cases = [
            (["hello", "Ġworld"], "hello world"),
            (["ĠcafÃ©"], " café"),
            (["Ċ", "a", "Ġ"], "\na "),
            (["æĹ¥æľ¬"], "日本"),
            (["Ã"], "\ufffd"),                       # a lone lead byte
            (["âĻª", "!"], "♪!"),
        ]
        for pieces, text in cases:
            with self.subTest(text=text):
                self.assertEqual(self.tok.decode(self.ids(*pieces)), text)

    def test_special_and_timestamp_tokens_are_not_text(self):
        ids = [self.tok.sot, self.tok.index["<|en|>"], self.tok.timestamp_begin] + \
            self.ids("Ġthe") + [self.tok.eot, self.tok.timestamp_begin + 7]
        self.assertEqual(self.tok.decode(ids), " the")

    def test_prompt_merges_whole_words_from_their_bytes(self):
        # The generated vocabulary holds the prefixes of its words, so BPE
        # builds them up from bytes, multi-byte characters included.
        cases = [
            ("hello world", ["Ġhello", "Ġworld"]),
            ("  café 日本\n", ["ĠcafÃ©", "ĠæĹ¥æľ¬"]),
            ("привет", ["ĠÐ¿ÑĢÐ¸Ð²ÐµÑĤ"]),
            ("", ["Ġ"]),
        ]
        for text, pieces in cases:
            with self.subTest(text=text):
                self.assertEqual(self.tok.prompt_tokens(text), self.ids(*pieces))

    def test_bpe_merges_the_lowest_id_first(self):
        # "he" and "ll" and "lo" are all tokens; the lowest id wins each step.
        vocab = [chr(c) for c in range(33, 127)] + ["Ġ", "ll", "lo", "he", "<|endoftext|>",
                                                    "<|startoftranscript|>", "<|translate|>",
                                                    "<|transcribe|>", "<|startoflm|>",
                                                    "<|startofprev|>", "<|nocaptions|>",
                                                    "<|notimestamps|>", "<|0.00|>"]
        tok = ref.Tokenizer(vocab)
        self.assertEqual([vocab[i] for i in tok.encode(" hello")], ["Ġ", "he", "ll", "o"])
        vocab[vocab.index("lo")], vocab[vocab.index("ll")] = "ll", "lo"
        tok = ref.Tokenizer(vocab)
        self.assertEqual([vocab[i] for i in tok.encode(" hello")], ["Ġ", "he", "l", "lo"])

    def test_gpt2_byte_alphabet(self):
        self.assertEqual(self.vocab[0], "!")
        self.assertEqual(self.vocab[188], "\u0100")   # byte 0
        self.assertEqual(self.vocab[220], "Ġ")        # space
        self.assertEqual(self.vocab[198], "Ċ")        # newline
        self.assertEqual(len(set(self.vocab[:256])), 256)


class FakeTokenizer:
    """10 text ids, then eot, sot, transcribe, nospeech, notimestamps, 6 timestamps."""
    eot, sot, transcribe, no_speech, no_timestamps, timestamp_begin = 10, 11, 12, 13, 14, 15
    vocab = [str(i) for i in range(21)]


class RuleTest(unittest.TestCase):
    TB = 15

    def allowed(self, generated, logits=None, max_initial=2, suppress=(), begin=()):
        rules = ref.Rules(FakeTokenizer(), list(suppress), list(begin), True, max_initial)
        if logits is None:
            logits = np.zeros(21)
            logits[self.TB:] = -20.0  # text favoured, so the mass rule stays out of the way
        return sorted(int(i) for i in np.flatnonzero(np.isfinite(rules.apply(np.asarray(logits, float), generated))))

    def test_timestamp_rule_cases(self):
        T = self.TB
        # Ids below the timestamps that the rules leave alone: text, eot, sot,
        # transcribe, nospeech (the suppress lists take care of the specials).
        text = list(range(14))
        cases = [
            ("first token is a timestamp no later than the initial limit", [], [T, T + 1, T + 2]),
            ("a first timestamp is followed by text or eot", [T], text),
            ("text after a timestamp: later timestamps only", [T + 1, 3], text + [T + 2, T + 3, T + 4, T + 5]),
            ("a lone timestamp after text: equal or later timestamp, or eot and specials", [T, 3, T + 2],
             [10, 11, 12, 13, T + 2, T + 3, T + 4, T + 5]),
            ("a pair of timestamps: text or eot", [T, 3, T + 2, T + 2], text),
            ("the most recent timestamp counts", [T, 3, T + 1, T + 1, 4, 5], text + [T + 2, T + 3, T + 4, T + 5]),
        ]
        for name, generated, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.allowed(generated), expected)

    def test_timestamp_mass_forces_a_timestamp(self):
        # Text best logit 2.0; six timestamps at 1.0 sum to more probability.
        logits = np.zeros(21)
        logits[4] = 2.0
        logits[self.TB:] = 1.0
        self.assertEqual(self.allowed([self.TB, 3], logits), [self.TB + 1, self.TB + 2, self.TB + 3,
                                                              self.TB + 4, self.TB + 5])
        # eot counts as text in that comparison.
        logits[10] = 4.0
        self.assertIn(4, self.allowed([self.TB, 3], logits))
        # Not checked after two timestamps in a row.
        logits[10] = 0.0
        self.assertIn(4, self.allowed([self.TB, 3, self.TB + 1, self.TB + 1], logits))

    def test_suppression(self):
        rules = ref.Rules(FakeTokenizer(), [2, 12], [3, 10], False)
        first = np.isfinite(rules.apply(np.zeros(21), []))
        later = np.isfinite(rules.apply(np.zeros(21), [5]))
        self.assertEqual(sorted(np.flatnonzero(~first)), [2, 3, 10, 12])
        self.assertEqual(sorted(np.flatnonzero(~later)), [2, 12])
        # With timestamps on, <|notimestamps|> is never allowed.
        self.assertNotIn(14, self.allowed([self.TB, 3]))


class SegmentTest(unittest.TestCase):
    def test_split_segments(self):
        tok = FakeTokenizer()
        T = tok.timestamp_begin  # T + i is i * 0.02 s
        cases = [
            # tokens, expected (start, end, tokens) list, expected seek
            ([T, 1, 2, T + 3, T + 3, 4, T + 5], [(0.0, 0.06, [T, 1, 2, T + 3]), (0.06, 0.10, [T + 3, 4, T + 5])],
             100 + 3000),
            ([T, 1, T + 2, T + 2, 4], [(0.0, 0.04, [T, 1, T + 2])], 100 + 2 * 2),
            ([T, 1, 2, T + 4], [(0.0, 0.08, [T, 1, 2, T + 4])], 100 + 3000),
            ([T, 1, 2], [(0.0, 30.0, [T, 1, 2])], 100 + 3000),
            ([1, 2], [(0.0, 30.0, [1, 2])], 100 + 3000),
        ]
        for tokens, expected, seek in cases:
            with self.subTest(tokens=tokens):
                parts, new_seek = ref.split_segments(tok, tokens, 1.0, 3000, 30.0, 100)
                self.assertEqual(new_seek, seek)
                self.assertEqual(len(parts), len(expected))
                for p, (start, end, toks) in zip(parts, expected):
                    self.assertAlmostEqual(p["start"], 1.0 + start)
                    self.assertAlmostEqual(p["end"], 1.0 + end)
                    self.assertEqual(p["tokens"], toks)


class TableDecoder:
    """Logits from a table keyed by the tokens so far (after the start token)."""

    class _Model:
        pass

    def __init__(self, table, vocab_size, eot):
        self.table = table
        self.v = vocab_size
        self.model = self._Model()
        self.model.tokenizer = type("Tok", (), {"eot": eot})()
        self.calls = 0

    def forward(self, tokens, cache):
        self.calls += 1
        history = cache + tuple(tokens)
        key = history[1:]
        probs = self.table.get(key, {})
        logits = np.full(self.v, -30.0)
        for t, p in probs.items():
            logits[t] = np.log(p)
        return logits[None, :], history


class NoRules:
    def apply(self, logits, generated):
        return logits


class BeamSearchTest(unittest.TestCase):
    EOT = 9

    def test_beam_finds_the_better_path_greedy_misses(self):
        # Greedy takes 1 (p .6) then has only weak options; 2 (p .4) leads to a sure end.
        table = {
            (): {1: 0.6, 2: 0.4},
            (1,): {3: 0.3, 4: 0.3, 5: 0.4},
            (1, 5): {self.EOT: 1.0},
            (1, 3): {self.EOT: 1.0},
            (1, 4): {self.EOT: 1.0},
            (2,): {6: 0.99, self.EOT: 0.01},
            (2, 6): {self.EOT: 1.0},
        }
        dec = TableDecoder(table, 10, self.EOT)
        tokens, _ = ref.greedy(dec, (), 0, NoRules(), 10)
        self.assertEqual(tokens, [1, 5])
        dec = TableDecoder(table, 10, self.EOT)
        tokens, score = ref.beam_search(dec, (), 0, NoRules(), 10, beam_size=2)
        self.assertEqual(tokens, [2, 6])
        self.assertAlmostEqual(score, np.log(0.4 * 0.99), places=6)

    def test_length_normalised_score_and_patience(self):
        # A = [1] ends with log-prob -1.0; B = [2, 3] with -1.6, i.e. -0.8 per token.
        # The beam of 2 stops once two hypotheses are done (B and [1, 4]).
        p_eot_b = np.exp(-1.6 - np.log(0.45) - np.log(0.9))
        table = {
            (): {1: 0.55, 2: 0.45},
            (1,): {self.EOT: np.exp(-1.0 - np.log(0.55)), 4: 1 - np.exp(-1.0 - np.log(0.55))},
            (2,): {3: 0.9, self.EOT: 0.1},
            (2, 3): {self.EOT: p_eot_b, 5: 1 - p_eot_b},
            (1, 4): {self.EOT: 1.0},
        }
        dec = TableDecoder(table, 10, self.EOT)
        tokens, score = ref.beam_search(dec, (), 0, NoRules(), 20, beam_size=2)
        self.assertEqual(tokens, [2, 3])
        self.assertAlmostEqual(score, -1.6, places=6)

    def test_stops_at_max_length_with_unfinished_beams(self):
        table = {}
        seq = ()
        for _ in range(10):
            table[seq] = {1: 0.7, 2: 0.3}
            seq = seq + (1,)
        dec = TableDecoder(table, 10, self.EOT)
        tokens, _ = ref.beam_search(dec, (), 0, NoRules(), 4, beam_size=2)
        self.assertEqual(tokens, [1, 1, 1, 1])


    def test_patience_rounds_half_away_from_zero_and_no_penalty_exits_early(self):
        # [1] ends at once (-0.51); [2, ...] runs on with little cost per token.
        table = {(): {1: 0.6, 2: 0.4}, (1,): {self.EOT: 1.0}}
        seq = (2,)
        for _ in range(8):
            table[seq] = {3: 0.99, self.EOT: 0.01}
            seq = seq + (3,)
        # beam 1 * patience 2.5 = 2.5 rounds to 3 hypotheses: the search runs on.
        dec = TableDecoder(table, 10, self.EOT)
        ref.beam_search(dec, (), 0, NoRules(), 8, beam_size=1, patience=2.5)
        long_calls = dec.calls
        dec = TableDecoder(table, 10, self.EOT)
        ref.beam_search(dec, (), 0, NoRules(), 8, beam_size=1, patience=1.0)
        self.assertLess(dec.calls, long_calls)
        # Without a length penalty the search ends when the top beam does.
        dec = TableDecoder(table, 10, self.EOT)
        tokens, score = ref.beam_search(dec, (), 0, NoRules(), 8, beam_size=2, length_penalty=0)
        self.assertEqual(tokens, [1])
        self.assertLessEqual(dec.calls, 3)

    def test_hypothesis_scores(self):
        self.assertEqual(ref.hypothesis_score(-2.0, 4, 1.0), -0.5)
        self.assertEqual(ref.hypothesis_score(-2.0, 4, 0.0), -2.0)
        self.assertEqual(ref.hypothesis_score(-2.0, 0, 1.0), -np.inf)
        self.assertEqual(ref.round_half_away(2.5), 3)


class SamplingTest(unittest.TestCase):
    def test_mt19937_64_matches_the_standard(self):
        # The C++ standard's check: the 10000th value from the default seed.
        g = ref.MT19937_64(5489)
        for _ in range(9999):
            g.next()
        self.assertEqual(g.next(), 9981545732273789042)

    def test_draws_follow_the_tempered_distribution(self):
        logits = np.log(np.array([0.7, 0.2, 0.1, 0.0]) + 1e-300)
        logits[3] = -np.inf
        g = ref.MT19937_64(1)
        counts = np.zeros(4)
        for _ in range(4000):
            counts[ref.sample_token(logits, 1.0, g)] += 1
        np.testing.assert_allclose(counts / 4000, [0.7, 0.2, 0.1, 0.0], atol=0.03)
        # A low temperature sharpens towards the best token.
        self.assertTrue(all(ref.sample_token(logits, 0.05, g) == 0 for _ in range(50)))

    def test_compression_ratio_is_zlibs(self):
        self.assertEqual(ref.compression_ratio(""), 0.0)
        self.assertAlmostEqual(ref.compression_ratio("hello world"), 11 / 19)


class Int8Test(unittest.TestCase):
    def test_quantized_product(self):
        rng = np.random.default_rng(1)
        w = rng.standard_normal((24, 40))
        x = rng.standard_normal((5, 40))
        x[2] = 0.0  # an all-zero row gets scale 1
        qw = ref.QuantizedWeight.of(w)
        self.assertTrue((np.abs(qw.q).max(axis=1) == 127).all())
        qx, sx = ref.quantize_rows(x)
        self.assertEqual(sx[2], 1.0)
        self.assertTrue((np.abs(qx[[0, 1, 3, 4]]).max(axis=1) == 127).all())
        expected = (qx.astype(np.int64) @ qw.q.astype(np.int64).T) / sx[:, None] / qw.scale[None, :]
        got = ref.matmul_t(x, qw)
        np.testing.assert_array_equal(got, expected)
        rel = np.abs(got - x @ w.T).max() / np.abs(x @ w.T).max()
        self.assertLess(rel, 0.03)


def read_model_header(path):
    with open(path, "rb") as f:
        data = f.read(64)
    version = struct.unpack("<I", data[:4])[0]
    n = struct.unpack("<H", data[4:6])[0]
    name = data[6:6 + n - 1].decode()
    revision = struct.unpack("<I", data[6 + n:10 + n])[0]
    return version, name, revision


class GeneratorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dirs = {}
        for key, args in {
            "f32": ["--dims", "test-tiny", "--seed", "3"],
            "f32b": ["--dims", "test-tiny", "--seed", "3"],
            "f16": ["--dims", "test-tiny", "--seed", "3", "--dtype", "float16"],
            "i8": ["--dims", "test-tiny", "--seed", "3", "--dtype", "int8"],
            "en": ["--dims", "test-tiny", "--seed", "4", "--vocab", "english"],
            "v3": ["--dims", "test-tiny-128mel", "--seed", "5"],
        }.items():
            out = os.path.join(cls.tmp.name, key)
            gen.main(["--out", out] + args)
            cls.dirs[key] = out

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_header_and_determinism(self):
        self.assertEqual(read_model_header(os.path.join(self.dirs["f32"], "model.bin")), (6, "WhisperSpec", 3))
        with open(os.path.join(self.dirs["f32"], "model.bin"), "rb") as a, \
                open(os.path.join(self.dirs["f32b"], "model.bin"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_variables_scalars_and_alias(self):
        raw, aliases = ref.read_model_bin(os.path.join(self.dirs["f32"], "model.bin"))
        self.assertEqual(aliases, {"decoder/projection/weight": "decoder/embeddings/weight"})
        self.assertNotIn("decoder/projection/weight", raw)
        d = 64
        shapes = {
            "encoder/conv1/weight": (d, 80, 3), "encoder/conv2/weight": (d, d, 3),
            "encoder/position_encodings/encodings": (1500, d),
            "encoder/layer_1/self_attention/linear_0/weight": (3 * d, d),
            "encoder/layer_1/ffn/linear_0/weight": (4 * d, d),
            "decoder/embeddings/weight": (51865, d), "decoder/position_encodings/encodings": (448, d),
            "decoder/layer_1/attention/linear_1/weight": (2 * d, d),
            "decoder/layer_1/attention/linear_1/bias": (2 * d,),
        }
        for name, shape in shapes.items():
            self.assertEqual(raw[name].shape, shape, name)
        self.assertEqual(raw["encoder/num_heads"].dtype, np.int16)
        self.assertEqual(int(raw["decoder/num_heads"]), 4)
        self.assertEqual(int(raw["decoder/activation"]), 3)
        self.assertEqual(int(raw["decoder/alignment_layer"]), -1)
        # The key projections have no bias: zeros inside the fused biases.
        self.assertTrue((raw["encoder/layer_0/self_attention/linear_0/bias"][d:2 * d] == 0).all())
        self.assertTrue((raw["decoder/layer_0/attention/linear_1/bias"][:d] == 0).all())
        self.assertNotIn("decoder/projection/bias", raw)
        self.assertEqual(sorted(raw), list(raw))  # written sorted by name
        # The encoder positions are the sinusoids.
        pe = raw["encoder/position_encodings/encodings"]
        self.assertAlmostEqual(float(pe[1, 0]), np.sin(1.0), places=6)
        self.assertAlmostEqual(float(pe[1, d // 2]), np.cos(1.0), places=6)

    def test_weight_types(self):
        f32 = ref.Model(self.dirs["f32"]).w
        f16_raw, _ = ref.read_model_bin(os.path.join(self.dirs["f16"], "model.bin"))
        self.assertEqual(f16_raw["decoder/layer_0/ffn/linear_0/weight"].dtype, np.float16)
        self.assertEqual(f16_raw["decoder/layer_norm/gamma"].dtype, np.float16)
        self.assertEqual(f16_raw["decoder/num_heads"].dtype, np.int16)
        i8_raw, _ = ref.read_model_bin(os.path.join(self.dirs["i8"], "model.bin"))
        q = i8_raw["decoder/layer_0/ffn/linear_0/weight"]
        self.assertEqual(q.dtype, np.int8)
        self.assertEqual(i8_raw["decoder/layer_0/ffn/linear_0/weight_scale"].shape, (256,))
        self.assertEqual(np.abs(q).max(axis=1).min(), 127)
        self.assertEqual(i8_raw["encoder/conv1/weight"].dtype, np.int8)
        self.assertEqual(i8_raw["encoder/conv1/weight_scale"].shape, (64,))
        self.assertEqual(i8_raw["decoder/layer_0/ffn/linear_0/bias"].dtype, np.float32)
        i8 = ref.Model(self.dirs["i8"]).w
        for name in ("decoder/layer_0/ffn/linear_0/weight", "encoder/conv1/weight", "decoder/projection/weight"):
            err = np.abs(i8[name] - f32[name]).max(axis=tuple(range(1, f32[name].ndim)))
            amax = np.abs(f32[name]).max(axis=tuple(range(1, f32[name].ndim)))
            self.assertTrue((err <= amax / 127 * 0.5 + 1e-7).all(), name)

    def test_vocabulary_layouts(self):
        layouts = {
            # dir: (size, eot, first language, no-speech name, timestamp_begin)
            "f32": (51865, 50257, 50259, "<|nocaptions|>", 50364),
            "en": (51864, 50256, 50258, "<|nocaptions|>", 50363),
            "v3": (51866, 50257, 50259, "<|nospeech|>", 50365),
        }
        for key, (size, eot, lang, no_speech, tb) in layouts.items():
            with self.subTest(key):
                with open(os.path.join(self.dirs[key], "vocabulary.json"), encoding="utf-8") as f:
                    vocab = json.load(f)
                self.assertEqual(len(vocab), size)
                self.assertEqual(vocab[eot], "<|endoftext|>")
                self.assertEqual(vocab[eot + 1], "<|startoftranscript|>")
                self.assertEqual(vocab[lang], "<|en|>")
                self.assertEqual(vocab[tb - 2], no_speech)
                self.assertEqual(vocab[tb - 1], "<|notimestamps|>")
                self.assertEqual(vocab[tb], "<|0.00|>")
                self.assertEqual(vocab[-1], "<|30.00|>")
                with open(os.path.join(self.dirs[key], "config.json"), encoding="utf-8") as f:
                    config = json.load(f)
                self.assertEqual(config["suppress_ids_begin"], [220, eot])
                self.assertEqual(len(config["lang_ids"]), 100 if key == "v3" else 99)
                self.assertEqual(config["lang_ids"][0], lang)
                self.assertIn(vocab.index("<|transcribe|>"), config["suppress_ids"])
                self.assertNotIn(eot, config["suppress_ids"])
                self.assertEqual(config["alignment_heads"], [[1, h] for h in range(4)])
        with open(os.path.join(self.dirs["v3"], "preprocessor_config.json")) as f:
            self.assertEqual(json.load(f)["feature_size"], 128)
        self.assertFalse(os.path.exists(os.path.join(self.dirs["f32"], "preprocessor_config.json")))
        self.assertEqual(ref.Model(self.dirs["v3"]).n_mels, 128)

    def test_broken_files_are_reported(self):
        with open(os.path.join(self.dirs["f32"], "model.bin"), "rb") as f:
            data = f.read()
        with tempfile.TemporaryDirectory() as t:
            path = os.path.join(t, "model.bin")
            for name, blob in (("truncated", data[:len(data) // 2]), ("version", struct.pack("<I", 7) + data[4:])):
                with self.subTest(name):
                    with open(path, "wb") as f:
                        f.write(blob)
                    with self.assertRaises(ref.ModelFormatError):
                        ref.read_model_bin(path)


class DecoderCacheTest(unittest.TestCase):
    def test_cached_steps_equal_a_full_pass(self):
        with tempfile.TemporaryDirectory() as t:
            gen.main(["--out", t, "--dims", "test-tiny", "--seed", "9"])
            model = ref.Model(t)
        rng = np.random.default_rng(0)
        memory = rng.standard_normal((1500, 64))
        dec = ref.Decoder(model, memory)
        tokens = [model.tokenizer.sot, model.tokenizer.transcribe] + list(rng.integers(0, 50000, 6))
        full, _ = dec.forward(tokens, dec.empty_cache())
        logits, cache = dec.forward(tokens[:3], dec.empty_cache())
        steps = [logits]
        for tok in tokens[3:]:
            logits, cache = dec.forward([tok], cache)
            steps.append(logits)
        np.testing.assert_allclose(np.concatenate(steps), full, rtol=1e-12, atol=1e-9)
        # Later tokens do not change earlier logits.
        shorter, _ = dec.forward(tokens[:5], dec.empty_cache())
        np.testing.assert_allclose(shorter, full[:5], rtol=1e-12, atol=1e-9)


class EndToEndTest(unittest.TestCase):
    def test_transcription_of_a_generated_model(self):
        with tempfile.TemporaryDirectory() as t:
            model = os.path.join(t, "model")
            gen.main(["--out", model, "--dims", "test-tiny", "--seed", "1"])
            rng = np.random.default_rng(7)
            n = 16000 * 3
            tt = np.arange(n) / 16000
            audio = 0.2 * np.sin(2 * np.pi * 300 * tt) * (tt % 1 < 0.6) + 0.02 * rng.standard_normal(n)
            wav = os.path.join(t, "a.wav")
            ref.write_wav(wav, audio)
            out = os.path.join(t, "out")
            subprocess.run([sys.executable, os.path.join(HERE, "whisper_reference.py"), "--model", model,
                            "--audio", wav, "--out", out, "--language", "de", "--max-new-tokens", "40"],
                           check=True)
            feats = np.load(os.path.join(out, "features.npy"))
            enc = np.load(os.path.join(out, "encoder_output.npy"))
            logits = np.load(os.path.join(out, "first_logits.npy"))
            with open(os.path.join(out, "result.json"), encoding="utf-8") as f:
                result = json.load(f)

            self.assertEqual((feats.shape, feats.dtype), ((80, 3000), np.float32))
            self.assertTrue((feats[:, 300:] == 0).all())  # 3 s of content, then padding
            self.assertEqual((enc.shape, enc.dtype), ((1500, 64), np.float32))
            self.assertEqual((logits.shape, logits.dtype), ((51865,), np.float32))
            self.assertEqual(result["language"], "de")
            tok = ref.Tokenizer(ref.Model(model).vocab)
            first = result["windows"][0]
            self.assertEqual(first["seek"], 0)
            self.assertEqual(first["prompt"], [tok.sot, tok.index["<|de|>"], tok.transcribe])
            self.assertGreaterEqual(first["tokens"][0], tok.timestamp_begin)
            self.assertLessEqual(len(first["tokens"]), 41)
            seeks = [w["seek"] for w in result["windows"]]
            self.assertEqual(seeks, sorted(seeks))
            self.assertEqual(result["text"], "".join(s["text"] for s in result["segments"]))
            for seg in result["segments"]:
                self.assertLess(seg["start"], seg["end"])
                # Timestamps may run past the content, not past the window.
                self.assertLessEqual(seg["end"], 30.0 + 1e-9)
                self.assertEqual(seg["text"], tok.decode(seg["tokens"]))
            # A later window is conditioned on the text before it.
            if len(result["windows"]) > 1 and result["segments"]:
                self.assertEqual(result["windows"][1]["prompt"][0], tok.sot_prev)

            self.check_comparison(out, result, t)

    def check_comparison(self, out, result, tmp):
        actual = os.path.join(tmp, "engine")
        os.makedirs(actual)

        def write(result_change=None, logits_scale=1.0, features_shift=0.0):
            r = json.loads(json.dumps(result))
            if result_change:
                result_change(r)
            with open(os.path.join(actual, "result.json"), "w", encoding="utf-8") as f:
                json.dump(r, f)
            np.save(os.path.join(actual, "first_logits.npy"),
                    np.load(os.path.join(out, "first_logits.npy")) * np.float32(logits_scale))
            np.save(os.path.join(actual, "features.npy"),
                    np.load(os.path.join(out, "features.npy")) + np.float32(features_shift))
            return compare_outputs.compare_dirs(out, actual)

        self.assertEqual(write(), [])
        self.assertEqual(write(logits_scale=1 + 3e-5, features_shift=5e-6), [])

        def change_token(r):
            r["windows"][0]["tokens"][1] += 1

        def change_text(r):
            r["text"] += "x"

        def change_end(r):
            r["segments"][0]["end"] += 0.02

        cases = [(dict(logits_scale=1.001), "first_logits"), (dict(features_shift=3e-5), "features"),
                 (dict(result_change=change_token), "window 0 tokens"),
                 (dict(result_change=change_text), "text")]
        if result["segments"]:
            cases.append((dict(result_change=change_end), "segment 0 end"))
        for kw, expected in cases:
            with self.subTest(expected):
                problems = write(**kw)
                self.assertTrue(any(p.startswith(expected) for p in problems), problems)


if __name__ == "__main__":
    unittest.main()
