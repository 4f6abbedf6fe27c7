/*
 * Computes normalised log-mel features for a whole recording and cuts fixed-size windows out of
 * them. Each frame is windowed, transformed, turned into power and summed through triangular mel
 * filters. The logarithms are kept in double until all frames are done, because the final scaling
 * depends on the loudest value anywhere. Storage runs mel by mel, with a mel's frames side by
 * side.
 */
#include "speech/whisper/features/log_mel.h"

#include <Eigen/Core>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>

#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

namespace {

constexpr int N_BINS = N_FFT / 2 + 1;
constexpr double PI = 3.14159265358979323846;
constexpr double LOG10_E = 0.43429448190325182765;

double hz_to_mel(double f) {
  const double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  // Linear up to 1000 Hz, which is mel 15, and logarithmic above: 6400 Hz is 15 + 27 = 42.
  // mel_to_hz has to use the same constants to stay its inverse.
  return f < min_log_hz ? f / f_sp : min_log_mel + std::log(f / min_log_hz) / logstep;
}

double mel_to_hz(double m) {
  const double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  return m < min_log_mel ? f_sp * m : min_log_hz * std::exp(logstep * (m - min_log_mel));
}

// numpy's "reflect" padding, repeated for inputs shorter than the pad.
std::int64_t reflect(std::int64_t i, std::int64_t n) {
  // The period would be 0 for a single sample, and the modulo undefined.
  if (n == 1) return 0;
  const std::int64_t period = 2 * (n - 1);
  i %= period;
  // C++ keeps the sign in %, so negative indexes are lifted: for n = 5 the period is 8, and -2
  // becomes 6, which folds back to 2.
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

}  // namespace

std::vector<double> mel_filters(int n_mels) {
  std::vector<double> fft_freqs(N_BINS);
  for (int i = 0; i < N_BINS; ++i) fft_freqs[i] = i * static_cast<double>(SAMPLE_RATE) / N_FFT;
  const double max_mel = hz_to_mel(SAMPLE_RATE / 2.0);
  std::vector<double> hz(n_mels + 2);
  // n_mels + 2 points evenly spaced in mel: filter m rises from point m, peaks at m + 1 and ends
  // at m + 2, so neighbours overlap.
  for (int i = 0; i < n_mels + 2; ++i) hz[i] = mel_to_hz(max_mel * i / (n_mels + 1));
  std::vector<double> f(static_cast<std::size_t>(n_mels) * N_BINS, 0.0);
  for (int m = 0; m < n_mels; ++m) {
    const double lower_w = hz[m + 1] - hz[m], upper_w = hz[m + 2] - hz[m + 1];
    // A triangle of this height has area 1 over its width in Hz, so wide high bands do not weigh
    // more.
    const double enorm = 2.0 / (hz[m + 2] - hz[m]);
    for (int k = 0; k < N_BINS; ++k) {
      const double lower = (fft_freqs[k] - hz[m]) / lower_w;
      const double upper = (hz[m + 2] - fft_freqs[k]) / upper_w;
      // The lower of the two slopes forms the triangle; outside it one slope is negative and is
      // clipped to 0.
      f[static_cast<std::size_t>(m) * N_BINS + k] = std::max(0.0, std::min(lower, upper)) * enorm;
    }
  }
  return f;
}

LogMel compute_log_mel(std::span<const float> samples, int n_mels) {
  if (n_mels <= 0) throw EngineError("invalid mel count " + std::to_string(n_mels));
  LogMel out;
  out.n_mels = n_mels;
  const std::int64_t n = static_cast<std::int64_t>(samples.size());
  // Empty input gives 0 frames and no values, and content_frames() is then 0 too.
  if (n == 0) return out;
  // The audio with 160 zeros appended, then reflect-padded by 200 on each side.
  const std::int64_t padded_len = n + HOP_LENGTH;
  auto sample_at = [&](std::int64_t i) -> double {  // index into the padded signal
    std::int64_t j = reflect(i - N_FFT / 2, padded_len);
    // Positions from n on are the appended zeros, which the samples do not hold.
    return j < n ? static_cast<double>(samples[j]) : 0.0;
  };
  const std::int64_t total = padded_len + N_FFT;
  // 16000 samples give 16160 / 160 + 1 - 1 = 101 frames, of which 100 are content.
  const int frames = static_cast<int>((total - N_FFT) / HOP_LENGTH + 1) - 1;  // the last one dropped
  out.frames = frames;

  std::vector<double> window(N_FFT);
  for (int i = 0; i < N_FFT; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * PI * i / N_FFT);
  const std::vector<double> filters = mel_filters(n_mels);
  // Each triangle covers a few bins only.
  std::vector<int> band_begin(n_mels, 0), band_end(n_mels, 0);
  for (int m = 0; m < n_mels; ++m) {
    const double* fr = &filters[static_cast<std::size_t>(m) * N_BINS];
    // A filter with no nonzero bin ends with b equal to e, so its sum is empty and its energy
    // takes the minimum.
    int b = 0, e = N_BINS;
    while (b < N_BINS && fr[b] == 0.0) ++b;
    while (e > b && fr[e - 1] == 0.0) --e;
    band_begin[m] = b;
    band_end[m] = e;
  }

  Eigen::FFT<double> fft;
  // Only bins 0 to N_FFT / 2 are produced, just the N_BINS values read below.
  fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  std::vector<double> frame(N_FFT);
  std::vector<std::complex<double>> spec;
  std::vector<double> power(N_BINS);
  std::vector<double> energy(n_mels);
  std::vector<double> logmel(static_cast<std::size_t>(n_mels) * frames);
  double global_max = -std::numeric_limits<double>::infinity();
  for (int t = 0; t < frames; ++t) {
    const std::int64_t start = static_cast<std::int64_t>(t) * HOP_LENGTH;
    for (int i = 0; i < N_FFT; ++i) frame[i] = sample_at(start + i) * window[i];
    fft.fwd(spec, frame);
    for (int k = 0; k < N_BINS; ++k) {
      // The STFT is rounded to complex64 before the power is taken.
      const float re = static_cast<float>(spec[k].real()), im = static_cast<float>(spec[k].imag());
      power[k] = static_cast<double>(re) * re + static_cast<double>(im) * im;
    }
    for (int m = 0; m < n_mels; ++m) {
      const double* fr = &filters[static_cast<std::size_t>(m) * N_BINS];
      double acc = 0.0;
      for (int k = band_begin[m]; k < band_end[m]; ++k) acc += fr[k] * power[k];
      // Keeps the logarithm finite: digital silence becomes -10.
      energy[m] = std::max(acc, 1e-10);
    }
    // The frame's logarithms at once, by Eigen's vectorised log: MinGW's
    // runtime takes each one through the x87 unit, several times slower.
    Eigen::Map<Eigen::ArrayXd> e(energy.data(), n_mels);
    // Writes through the map into energy, which holds log10 values from here on.
    e = e.log() * LOG10_E;
    for (int m = 0; m < n_mels; ++m) {
      logmel[static_cast<std::size_t>(m) * frames + t] = energy[m];
      global_max = std::max(global_max, energy[m]);
    }
  }
  out.values.resize(logmel.size());
  // Needs the maximum over all frames, hence a second pass. For a maximum of 1 the floor is -7,
  // and the output lies between -0.75 and 1.25.
  const double floor = global_max - 8.0;
  for (std::size_t i = 0; i < logmel.size(); ++i) {
    out.values[i] = static_cast<float>((std::max(logmel[i], floor) + 4.0) / 4.0);
  }
  return out;
}

// dst must have room for n_mels * WINDOW_FRAMES floats. All of it is written, so nothing of an
// earlier window remains in a reused buffer.
void LogMel::window(int start, int count, float* dst) const {
  for (int m = 0; m < n_mels; ++m) {
    float* row = dst + static_cast<std::size_t>(m) * WINDOW_FRAMES;
    std::fill(row, row + WINDOW_FRAMES, 0.0f);
    for (int t = 0; t < count && t < WINDOW_FRAMES && start + t < frames; ++t) {
      row[t] = values[static_cast<std::size_t>(m) * frames + start + t];
    }
  }
}

}  // namespace nalfor::whisper
