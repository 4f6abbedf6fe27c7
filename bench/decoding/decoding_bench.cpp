// Prints what beam search costs over greedy decoding for one model directory:
// the decoder step for one sequence and for a batch of five (with the cache
// reordering a beam search does between steps), and whole windows decoded
// greedily, with a beam of five and with five samples.
//   whisper_decoding_bench MODEL_DIR THREADS [COMPUTE_TYPE] [TOKENS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "speech/whisper/decoding/generate.h"
#include "speech/whisper/decoding/tokenizer.h"
#include "speech/whisper/features/log_mel.h"
#include "speech/whisper/layers/decoder.h"
#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/model_files/weights.h"
#include "speech/whisper/whisper_internal.h"

using namespace nalfor::whisper;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes its own copy, so the caller's samples keep their order. An empty list gives 0, and an even
// count gives the upper of the two middle values: 48 samples return element 24.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: whisper_decoding_bench MODEL_DIR THREADS [COMPUTE_TYPE] [TOKENS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::atoi(argv[2]);
  const std::string compute_type = argc > 3 ? argv[3] : "float32";
  // Serves both as the number of timed steps in the two step loops and as the cap on new tokens
  // for the whole windows.
  const int tokens = argc > 4 ? std::atoi(argv[4]) : 48;
  auto model = load_model_internal(dir, {"cpu", parse_compute_type(compute_type), threads});
  const auto& dims = model->weights().dims;
  const Tokenizer& tok = model->tokenizer();

  // A fixed seed gives every run the same five seconds of noise, so figures from different runs or
  // compute types start from the same input.
  std::mt19937 noise(7);
  std::normal_distribution<float> nd(0.0f, 0.1f);
  std::vector<float> audio(static_cast<std::size_t>(5 * SAMPLE_RATE));
  for (auto& x : audio) x = nd(noise);
  const LogMel mel = compute_log_mel(audio, dims.n_mels);
  std::vector<float> window(static_cast<std::size_t>(dims.n_mels) * WINDOW_FRAMES);
  mel.window(0, mel.content_frames(), window.data());
  Decoder& dec = model->decoder();
  // The encoder runs only here. The later start_window calls pass null instead of an encoder
  // output, which keeps encoder time out of all the figures.
  dec.start_window(model->encoder().forward(window.data()));

  std::vector<int> prompt = {tok.sot()};
  // Only a multilingual vocabulary gets the language and task tokens; otherwise the prompt is the
  // start token alone.
  if (tok.multilingual()) {
    prompt.push_back(*tok.language_token("en"));
    prompt.push_back(tok.transcribe());
  }
  // Index of the prompt position whose logits are wanted: 2 for the three-token multilingual
  // prompt, 0 for the single token.
  const int last = static_cast<int>(prompt.size()) - 1;
  // The greedy picks below search only ids under end-of-text, so that token is never chosen and
  // each loop runs its full number of steps.
  const int text_tokens = tok.eot();

  // One sequence, one token per step.
  std::vector<float> logits(static_cast<std::size_t>(dims.vocab) * 5);
  dec.start_window(nullptr);
  dec.step(prompt, std::span<const int>(&last, 1), logits.data());
  std::vector<double> single;
  for (int i = 0; i < tokens; ++i) {
    // The pick is made before the clock starts, so the sample holds the decoder step and not the
    // search through the logits.
    const int t = static_cast<int>(std::max_element(logits.begin(), logits.begin() + text_tokens) - logits.begin());
    const int row = 0;
    const auto t0 = Clock::now();
    dec.step(std::span<const int>(&t, 1), std::span<const int>(&row, 1), logits.data());
    single.push_back(ms_since(t0));
  }

  // Five sequences as one batch, reordered before each step as beams are.
  dec.start_window(nullptr);
  dec.step(prompt, std::span<const int>(&last, 1), logits.data());
  // The prompt is decoded once as a single sequence and then widened to five, so the batch shares
  // one prompt pass.
  dec.expand(5);
  std::vector<double> batch, reorder;
  // Origin 0 appears twice and 3 not at all, as when one beam splits in two and another is
  // dropped.
  const int origins[5] = {0, 0, 1, 2, 4};
  for (int i = 0; i < tokens; ++i) {
    std::vector<int> feed(5);
    for (int s = 0; s < 5; ++s) {
      // Each sequence has its own row of vocab logits, so sequence s starts at s * vocab.
      const float* row = logits.data() + static_cast<std::size_t>(s) * dims.vocab;
      feed[s] = static_cast<int>(std::max_element(row, row + text_tokens) - row);
    }
    auto t0 = Clock::now();
    // Skipped in the first round, when the five sequences have just been expanded from one. That
    // round still adds a near-zero sample, which hardly shifts the median over 48.
    if (i > 0) dec.reorder(origins);
    reorder.push_back(ms_since(t0));
    t0 = Clock::now();
    dec.step_batch(feed, logits.data());
    batch.push_back(ms_since(t0));
  }

  std::printf("%s (%s, %d threads, d_model %d, %d decoder layers)\n", dir.c_str(), compute_type.c_str(), threads,
              dims.d_model, dims.decoder_layers);
  // The "each" figure is the batch median divided by five, so a 20 ms batch step prints as 4 ms,
  // to be compared with the single-sequence step.
  std::printf("  decoder step: 1 sequence %7.2f ms | 5 sequences %7.2f ms (%5.2f ms each), reorder %5.3f ms\n",
              median(single), median(batch), median(batch) / 5.0, median(reorder));

  // Whole windows: the search itself included (logit rules, log-softmax, ranking).
  LogitRules rules;
  rules.eot = tok.eot();
  rules.no_timestamps = tok.no_timestamps();
  rules.timestamp_begin = tok.timestamp_begin();
  rules.timestamps = false;
  // Added only now, so the step timings above ran on the shorter prompt. It goes together with
  // timestamps being switched off in the rules.
  prompt.push_back(tok.no_timestamps());
  struct Mode {
    const char* name;
    int beam;
    float temperature;
  };
  std::mt19937_64 rng(1);
  // The modes differ only in beam size and temperature; best_of is 5 in every request.
  for (const Mode m : {Mode{"greedy", 1, 0.0f}, Mode{"beam 5", 5, 0.0f}, Mode{"best of 5 at 0.5", 1, 0.5f}}) {
    GenerateRequest req;
    req.prompt = prompt;
    req.eot = tok.eot();
    req.no_speech_token = tok.no_speech();
    req.max_new_tokens = tokens;
    req.beam_size = m.beam;
    req.best_of = 5;
    req.temperature = m.temperature;
    // Restarts the decoder for each mode, so that none continues from the tokens of the one
    // before.
    dec.start_window(nullptr);
    const auto t0 = Clock::now();
    const Generation g = generate(dec, rules, req, rng);
    const double ms = ms_since(t0);
    // Dividing by the actual token count matters because a window may end before the cap: 100 ms
    // for 40 tokens prints 2.5 ms. The floor of 1 avoids dividing by zero when no token comes
    // back.
    std::printf("  window %-17s %8.1f ms for %3zu tokens (%6.2f ms per token)\n", m.name, ms, g.tokens.size(),
                ms / static_cast<double>(std::max<std::size_t>(1, g.tokens.size())));
  }
  return 0;
}
