#include "speech/whisper/vad/speech_probability.h"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <numbers>

namespace nalfor::whisper::vad {

namespace {

constexpr int HOP = FRAME_SAMPLES;
constexpr int N = 2 * FRAME_SAMPLES;  // analysis window, centred on its frame
constexpr int BINS = N / 2 + 1;
constexpr double BIN_HZ = 16000.0 / N;
constexpr int FIRST_BIN = 10;                // 156 Hz: below is hum and rumble
constexpr int LAST_BIN = 384;                // 6 kHz: fricatives still count
constexpr int MIN_LAG = 45;                  // 355 Hz
constexpr int MAX_LAG = 230;                 // 70 Hz
constexpr int FLOOR_HALF_WINDOW = 62;        // frames (2 s) either side searched for the floor
constexpr double FLOOR_STEP_DB = 6.0;        // the background changed, not just fluctuated
constexpr double FLOOR_BIAS_DB = 3.0;        // the minimum of a noisy level sits below its mean
constexpr double ABSOLUTE_FLOOR_DB = -80.0;  // per-bin power; quieter is silence whatever the floor
constexpr double SNR_MID_DB = 6.0;
constexpr double SNR_SCALE_DB = 1.5;
constexpr float VOICED_FROM = 0.38f;  // harmonicity of noise and breath stays below
constexpr float VOICED_RANGE = 0.27f;
constexpr float HANGOVER_DECAY = 0.06f;    // per frame after speech: about 250 ms from certain to released
constexpr float LEAD_DECAY = 0.12f;        // per frame before speech: about 100 ms
constexpr float LOUD_LEAD_DECAY = 0.005f;  // ... and through loud frames before it (an initial "s")

// Band edges in bins, about a third of an octave wide and never under 100 Hz.
std::vector<int> band_edges() {
  const int min_width = static_cast<int>(100.0 / BIN_HZ);
  std::vector<int> e = {FIRST_BIN};
  while (e.back() < LAST_BIN) e.push_back(std::min(LAST_BIN, std::max(e.back() + min_width, (e.back() * 5 + 2) / 4)));
  return e;
}

double db(double power) { return 10.0 * std::log10(power + 1e-20); }

}  // namespace

std::vector<float> speech_probabilities(std::span<const float> samples, std::vector<FrameFeatures>* features) {
  const std::size_t frames = (samples.size() + HOP - 1) / HOP;
  if (features) features->assign(frames, {});
  if (frames == 0) return {};

  Eigen::FFT<double> fft;
  fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  std::array<double, N> window{};
  double window_power = 0.0;
  for (int i = 0; i < N; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / N);
    window_power += window[i] * window[i];
  }
  // The window's own autocorrelation, to undo its taper on the lags.
  std::array<double, MAX_LAG + 1> window_ac{};
  for (int lag = 0; lag <= MAX_LAG; ++lag) {
    for (int i = 0; i + lag < N; ++i) window_ac[lag] += window[i] * window[i + lag];
  }

  const std::vector<int> edges = band_edges();
  const std::size_t bands = edges.size() - 1;

  // The power spectrum of frame f into `power` (BINS values). The window sits
  // centred on the frame, moved inwards at the ends of the audio (zero-padded
  // only when the audio is shorter than the window).
  std::vector<double> frame(N), lags(N), power(BINS);
  std::vector<std::complex<double>> spectrum(BINS);
  auto analyse = [&](std::size_t f) {
    const std::size_t size = samples.size();
    const std::size_t centre = f * HOP + HOP / 2;
    std::size_t begin = centre > N / 2 ? centre - N / 2 : 0;
    begin = size > static_cast<std::size_t>(N) ? std::min(begin, size - N) : 0;
    const std::size_t count = std::min<std::size_t>(N, size - begin);
    double mean = 0.0;
    for (std::size_t i = 0; i < count; ++i) mean += samples[begin + i];
    mean /= static_cast<double>(count);
    for (std::size_t i = 0; i < static_cast<std::size_t>(N); ++i) {
      frame[i] = i < count ? (samples[begin + i] - mean) * window[i] : 0.0;
    }
    fft.fwd(spectrum, frame);
    for (int k = 0; k < BINS; ++k) power[k] = std::norm(spectrum[k]) / window_power;
  };

  // Pass 1: band levels of every frame. (Spectra are computed again in pass 2
  // rather than kept: memory stays small for long recordings.)
  std::vector<double> level(frames * bands);  // dB
  for (std::size_t f = 0; f < frames; ++f) {
    analyse(f);
    for (std::size_t b = 0; b < bands; ++b) {
      double s = 0.0;
      for (int k = edges[b]; k < edges[b + 1]; ++k) s += power[k];
      level[f * bands + b] = db(s / (edges[b + 1] - edges[b]));
    }
  }

  // The noise floor of each band: the lowest level, lightly smoothed in time,
  // within two seconds either side. Speech always leaves gaps that short.
  // Where the two sides differ by far the floor is the higher one, so that
  // noise setting in (a fan, hum) is floor from its first frame and not a
  // loud new sound.
  std::vector<double> smooth(frames * bands);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t lo = f == 0 ? 0 : f - 1, hi = std::min(frames - 1, f + 1);
    for (std::size_t b = 0; b < bands; ++b) {
      double s = 0.0;
      for (std::size_t g = lo; g <= hi; ++g) s += std::pow(10.0, level[g * bands + b] / 10.0);
      smooth[f * bands + b] = db(s / static_cast<double>(hi - lo + 1));
    }
  }
  std::vector<double> floor_db(frames * bands);
  const std::size_t half = FLOOR_HALF_WINDOW, enough = FLOOR_HALF_WINDOW / 2;
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t lo = f > half ? f - half : 0, hi = std::min(frames - 1, f + half);
      double before = smooth[f * bands + b], after = before;
      for (std::size_t g = lo; g < f; ++g) before = std::min(before, smooth[g * bands + b]);
      for (std::size_t g = f + 1; g <= hi; ++g) after = std::min(after, smooth[g * bands + b]);
      const bool both = f >= enough && frames - 1 - f >= enough;
      const bool step = both && std::fabs(before - after) > FLOOR_STEP_DB;
      const double m = step ? std::max(before, after) : std::min(before, after);
      floor_db[f * bands + b] = std::max(m + FLOOR_BIAS_DB, ABSOLUTE_FLOOR_DB);
    }
  }

  // Pass 2: what stands above the floor, and whether it is voiced.
  std::vector<float> raw(frames), loudness(frames), harmonic(frames);
  std::vector<double> excess(bands);
  const std::size_t top = std::max<std::size_t>(1, bands / 3);
  for (std::size_t f = 0; f < frames; ++f) {
    // Speech stands out in some bands only (formants, fricative noise): the
    // mean excess of the top third of the bands.
    for (std::size_t b = 0; b < bands; ++b) excess[b] = level[f * bands + b] - floor_db[f * bands + b];
    std::partial_sort(excess.begin(), excess.begin() + top, excess.end(), std::greater<>());
    double snr = 0.0;
    for (std::size_t b = 0; b < top; ++b) snr += std::max(0.0, excess[b]);
    snr /= static_cast<double>(top);

    // Autocorrelation of the power above the floor (a crude Wiener filter):
    // a voice's harmonics give a peak at its pitch period; noise, breath and
    // steady hum leave nothing.
    analyse(f);
    std::fill(spectrum.begin(), spectrum.end(), std::complex<double>(0.0, 0.0));
    for (std::size_t b = 0; b < bands; ++b) {
      const double fl = std::pow(10.0, floor_db[f * bands + b] / 10.0);
      for (int k = edges[b]; k < edges[b + 1]; ++k) spectrum[k] = std::max(0.0, power[k] - fl);
    }
    fft.inv(lags, spectrum);
    double harmonicity = 0.0;
    if (lags[0] > 0.0) {
      for (int lag = MIN_LAG; lag <= MAX_LAG; ++lag) {
        // Half-undoing the window's taper: fully undone, chance peaks of noise at long lags grow too.
        const double r = lags[lag] / lags[0] * std::sqrt(window_ac[0] / window_ac[lag]);
        harmonicity = std::max(harmonicity, r);
      }
    }
    harmonic[f] = static_cast<float>(std::clamp(harmonicity, 0.0, 1.0));
    loudness[f] = static_cast<float>(1.0 / (1.0 + std::exp(-(snr - SNR_MID_DB) / SNR_SCALE_DB)));
    if (features) (*features)[f] = {static_cast<float>(snr), harmonic[f], 0.0f};
  }
  for (std::size_t f = 0; f < frames; ++f) {
    // Rough or gliding voices are periodic only now and then: the best of three frames.
    float h = harmonic[f];
    if (f > 0) h = std::max(h, harmonic[f - 1]);
    if (f + 1 < frames) h = std::max(h, harmonic[f + 1]);
    const float voiced = std::clamp((h - VOICED_FROM) / VOICED_RANGE, 0.0f, 1.0f);
    // Loud but unvoiced (a fricative, a breath) can hold speech but not start it.
    raw[f] = loudness[f] * (0.45f + 0.5f * voiced);
    if (features) (*features)[f].raw = raw[f];
  }

  // A lone frame is not speech: median of three.
  std::vector<float> med(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float x = raw[f > 0 ? f - 1 : f], y = raw[f], z = raw[f + 1 < frames ? f + 1 : f];
    med[f] = std::max(std::min(x, y), std::min(std::max(x, y), z));
  }
  // Hangover after speech and a short lead before it: soft word ends and
  // initial consonants stay with their words.
  std::vector<float> out(med), lead(med);
  for (std::size_t f = 1; f < frames; ++f) out[f] = std::max(out[f], out[f - 1] - HANGOVER_DECAY);
  for (std::size_t f = frames - 1; f-- > 0;) {
    lead[f] = std::max(lead[f], lead[f + 1] - (loudness[f] > 0.3f ? LOUD_LEAD_DECAY : LEAD_DECAY));
  }
  for (std::size_t f = 0; f < frames; ++f) out[f] = std::max(out[f], lead[f]);
  return out;
}

}  // namespace nalfor::whisper::vad
