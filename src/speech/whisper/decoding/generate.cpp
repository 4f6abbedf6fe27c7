/*
 * Runs the prompt through the decoder once, then extends it token by token with one of three
 * searches, chosen by temperature and beam size. At each step a search masks a row of logits with
 * the rules, turns it into log-probabilities, picks a token and feeds it back, and the decoder
 * writes the next logits over the old ones. Row r of the logits must belong to batch row r of the
 * decoder, so the decoder is reordered before the next step whenever beams or samples change
 * places. The winner's tokens leave out eot, but its summed log-probability includes it.
 */
#include "speech/whisper/decoding/generate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "speech/whisper/layers/decoder.h"
#include "speech/whisper/ops/kernels.h"
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// Tokens whose probabilities a sampling scan takes at once.
constexpr int SAMPLE_BLOCK = 256;

// A double in [0, 1) from the top 53 bits: the same on every standard library,
// unlike std::uniform_real_distribution.
double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

struct Hypothesis {
  std::vector<int> tokens;
  double sum_logprob = 0.0;
};

// Picks the best of finished hypotheses (the first of equals) as a result.
void take_best(std::vector<Hypothesis>& done, float length_penalty, Generation& g) {
  // The list must not be empty, since an entry is read unconditionally. Beam search ensures this
  // by finishing a hypothesis at its last step at the latest, sampling by having one slot per
  // sample.
  std::size_t best = 0;
  for (std::size_t i = 1; i < done.size(); ++i) {
    if (hypothesis_score(done[i].sum_logprob, done[i].tokens.size(), length_penalty) >
        hypothesis_score(done[best].sum_logprob, done[best].tokens.size(), length_penalty)) {
      best = i;
    }
  }
  g.tokens = std::move(done[best].tokens);
  g.sum_logprob = done[best].sum_logprob;
}

void greedy(Decoder& decoder, const LogitRules& rules, const GenerateRequest& req, int max_new, float* next,
            Generation& g) {
  const int vocab = decoder.vocab();
  std::vector<double> logprobs(vocab);
  for (int step = 0; step < max_new; ++step) {
    rules.apply(next, vocab, g.tokens);
    const int chosen = static_cast<int>(std::max_element(next, next + vocab) - next);
    kernels::log_softmax(next, vocab, logprobs.data());
    // The eot is scored before the loop ends, which is why the average in generate() divides by
    // tokens + 1.
    g.sum_logprob += logprobs[chosen];
    if (chosen == req.eot) break;
    g.tokens.push_back(chosen);
    // Leaving here is what lets generate() allow one token more than there are free decoder
    // positions.
    if (step + 1 == max_new) break;
    const int one_row = 0;
    decoder.step(std::span<const int>(&chosen, 1), std::span<const int>(&one_row, 1), next);
  }
}

// Beam search as CTranslate2 runs it. Each step ranks 2 * beam candidates over
// all beams by cumulative log-probability; a candidate ending in eot (or any
// candidate at the last step) finishes a hypothesis, and its beam goes to the
// next candidate beyond the first beam_size that does not end in eot.
void beam_search(Decoder& decoder, const LogitRules& rules, const GenerateRequest& req, int max_new,
                 std::vector<float>& logits, Generation& g) {
  const int vocab = decoder.vocab();
  const int beam = req.beam_size;
  const int n_cand = 2 * beam;
  // Beam size 5 with patience 1 waits for 5 hypotheses; patience 0.5 gives 2.5, rounded to 3. The
  // clamp keeps a tiny patience from asking for 0.
  const float wanted = std::round(static_cast<float>(beam) * req.patience);
  const std::size_t max_done = static_cast<std::size_t>(std::clamp(wanted, 1.0f, 1e6f));
  // With no length penalty the best hypothesis is known once the top beam ends.
  const bool early_exit = req.length_penalty == 0.0f;

  struct Candidate {
    double score;
    int beam;
    int token;
  };
  // A total order: equal scores fall back to beam, then token, so the result doesn't depend on how
  // partial_sort treats ties.
  auto better = [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.beam != b.beam) return a.beam < b.beam;
    return a.token < b.token;
  };

  // The search starts with a single beam because the prompt gives only one row; equal beams would
  // just yield duplicate candidates. The first reorder below widens the batch by repeating row 0.
  std::vector<Hypothesis> beams(1);
  std::vector<Hypothesis> done;
  bool top_done = false;
  std::vector<double> logprobs(vocab);
  std::vector<int> order(vocab);
  std::vector<Candidate> cand;
  std::vector<int> origins, feed;
  logits.resize(static_cast<std::size_t>(vocab) * beam);
  for (int step = 0; step < max_new; ++step) {
    const bool last_step = step + 1 == max_new;
    cand.clear();
    for (int b = 0; b < static_cast<int>(beams.size()); ++b) {
      float* row = logits.data() + static_cast<std::size_t>(b) * vocab;
      rules.apply(row, vocab, beams[b].tokens);
      kernels::log_softmax(row, vocab, logprobs.data());
      std::iota(order.begin(), order.end(), 0);
      // No beam can place more than n_cand entries in the overall top n_cand, so its own best
      // n_cand are enough.
      const int k = std::min(n_cand, vocab);
      std::partial_sort(order.begin(), order.begin() + k, order.end(),
                        [&](int x, int y) { return logprobs[x] != logprobs[y] ? logprobs[x] > logprobs[y] : x < y; });
      for (int i = 0; i < k; ++i) cand.push_back({beams[b].sum_logprob + logprobs[order[i]], b, order[i]});
    }
    const int kept = std::min<int>(n_cand, static_cast<int>(cand.size()));
    std::partial_sort(cand.begin(), cand.begin() + kept, cand.end(), better);
    cand.resize(kept);

    std::vector<Candidate> chosen;
    // Replacements are taken from rank beam onwards, and each is used once. A beam offers eot at
    // most once, so among 2 * beam candidates at least beam others remain to fill the places of
    // finished ones.
    int secondary = beam;
    for (int k = 0; k < std::min(beam, kept); ++k) {
      int pick = k;
      const Candidate& c = cand[k];
      if (c.token == req.eot || last_step) {
        if (k == 0) top_done = true;
        // The tokens are copied, not moved, because other candidates may continue the same beam.
        // The score already includes the eot.
        Hypothesis h{beams[c.beam].tokens, c.score};
        if (c.token != req.eot) h.tokens.push_back(c.token);
        done.push_back(std::move(h));
        // With beam size 2 and candidates x, eot, y, z, the eot at rank 1 finishes a hypothesis, y
        // at rank 2 takes its place, and the next search would start at rank 3.
        for (int j = secondary; j < kept; ++j) {
          if (cand[j].token != req.eot) {
            pick = j;
            secondary = j + 1;
            break;
          }
        }
      }
      chosen.push_back(cand[pick]);
    }
    if (last_step) break;
    // Checked only after the whole step, so done can hold more than max_done hypotheses, and all
    // of them compete in take_best.
    if (early_exit ? (top_done && !done.empty()) : done.size() >= max_done) break;

    // Built apart from beams, since several new beams may grow from one old beam and still need
    // its tokens unchanged.
    std::vector<Hypothesis> next(chosen.size());
    origins.clear();
    feed.clear();
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      next[i].tokens = beams[chosen[i].beam].tokens;
      next[i].tokens.push_back(chosen[i].token);
      next[i].sum_logprob = chosen[i].score;
      origins.push_back(chosen[i].beam);
      feed.push_back(chosen[i].token);
    }
    beams = std::move(next);
    // The decoder's rows must follow the chosen beams before the new tokens go in; otherwise a
    // token would continue another beam's history.
    decoder.reorder(origins);
    decoder.step_batch(feed, logits.data());
  }
  take_best(done, req.length_penalty, g);
}

// best_of independent samples, run as one batch; finished samples leave it.
void sample(Decoder& decoder, const LogitRules& rules, const GenerateRequest& req, int max_new,
            std::vector<float>& logits, std::mt19937_64& rng, Generation& g) {
  const int vocab = decoder.vocab();
  const int n = req.best_of;
  // done is indexed by sample number, not by finishing time, so ties in take_best go to the lowest
  // sample.
  std::vector<Hypothesis> samples(n), done(n);
  std::vector<int> active(n);  // sample of each batch row
  std::iota(active.begin(), active.end(), 0);
  // The first step's distribution is the prompt's, the same for every sample.
  logits.resize(static_cast<std::size_t>(vocab) * n);
  for (int i = 1; i < n; ++i) std::copy_n(logits.data(), vocab, logits.data() + static_cast<std::size_t>(i) * vocab);
  decoder.expand(n);
  std::vector<double> logprobs(vocab), tempered(vocab);
  std::vector<float> scaled(vocab);
  double block[SAMPLE_BLOCK];
  const float inv_t = 1.0f / req.temperature;
  std::vector<int> keep, feed;
  for (int step = 0; step < max_new; ++step) {
    keep.clear();
    feed.clear();
    for (int r = 0; r < static_cast<int>(active.size()); ++r) {
      Hypothesis& h = samples[active[r]];
      float* row = logits.data() + static_cast<std::size_t>(r) * vocab;
      rules.apply(row, vocab, h.tokens);
      // The score comes from the untempered distribution; temperature shapes only the draw. That
      // keeps avg_logprob comparable between attempts at different temperatures.
      kernels::log_softmax(row, vocab, logprobs.data());
      for (int i = 0; i < vocab; ++i) scaled[i] = row[i] * inv_t;
      kernels::log_softmax(scaled.data(), vocab, tempered.data());
      // One number is drawn per active row, in row order; changing that order or count would
      // change the result for a given seed.
      const double u = uniform01(rng);
      double acc = 0.0;
      int chosen = -1, last_possible = -1;
      // The probabilities a block at a time: the scan stops halfway on average.
      for (int b0 = 0; b0 < vocab && chosen < 0; b0 += SAMPLE_BLOCK) {
        const int b1 = std::min(vocab, b0 + SAMPLE_BLOCK);
        kernels::probabilities(tempered.data() + b0, b1 - b0, block);
        for (int i = b0; i < b1; ++i) {
          const double p = block[i - b0];
          // Skipping zeros keeps last_possible from ever naming a masked token.
          if (p == 0.0) continue;
          acc += p;
          last_possible = i;
          // With probabilities 0.2, 0.5 and 0.3 and u = 0.6, the running sum goes 0.2, 0.7 and the
          // second token is chosen.
          if (u < acc) {
            chosen = i;
            break;
          }
        }
      }
      // Rounding can leave the total slightly below u, in which case the last token with any
      // probability is taken. If every token has probability zero, the sample ends with eot.
      if (chosen < 0) chosen = last_possible >= 0 ? last_possible : req.eot;
      h.sum_logprob += logprobs[chosen];
      if (chosen != req.eot) h.tokens.push_back(chosen);
      if (chosen == req.eot || step + 1 == max_new) {
        done[active[r]] = std::move(h);
      } else {
        keep.push_back(r);
        feed.push_back(chosen);
      }
    }
    if (keep.empty()) break;
    if (keep.size() != active.size()) {
      std::vector<int> still;
      // keep holds old row numbers, active holds sample numbers. With active {0, 2, 3} and keep
      // {0, 2}, active becomes {0, 3}, while the decoder is given rows 0 and 2.
      for (int r : keep) still.push_back(active[r]);
      active = std::move(still);
      decoder.reorder(keep);
    }
    decoder.step_batch(feed, logits.data());
  }
  take_best(done, req.length_penalty, g);
}

}  // namespace

double hypothesis_score(double sum_logprob, std::size_t length, float length_penalty) {
  if (length_penalty == 0.0f) return sum_logprob;
  // Avoids dividing by a power of zero: an empty hypothesis ranks below any with a finite score.
  // For others, at penalty 1, a sum of -4.5 over 3 tokens (-1.5) beats -4 over 2 tokens (-2).
  if (length == 0) return sum_logprob < 0.0 ? NEG_INF : sum_logprob;
  return sum_logprob / std::pow(static_cast<double>(length), static_cast<double>(length_penalty));
}

Generation generate(Decoder& decoder, const LogitRules& rules, const GenerateRequest& req, std::mt19937_64& rng) {
  const int vocab = decoder.vocab();
  if (req.prompt.empty()) throw EngineError("empty decoder prompt");
  // A prompt of exactly max_length() tokens passes: one token can still be chosen from its final
  // logits.
  if (static_cast<int>(req.prompt.size()) > decoder.max_length()) {
    throw EngineError("the decoder prompt of " + std::to_string(req.prompt.size()) + " tokens leaves no room");
  }
  const bool sampling = req.temperature > 0.0f;
  const int width = sampling ? req.best_of : req.beam_size;
  if (width < 1 || width > decoder.max_length()) {
    throw EngineError(std::string(sampling ? "best_of" : "beam_size") + " must be between 1 and " +
                      std::to_string(decoder.max_length()) + ", not " + std::to_string(width));
  }
  if (!sampling && req.beam_size > 1 && !(req.patience > 0.0f)) throw EngineError("patience must be above 0");
  Generation g;
  std::vector<float> logits(static_cast<std::size_t>(vocab) * 2);
  std::vector<double> logprobs(vocab);

  // The prompt in one pass: logits at <|startoftranscript|> (for the no-speech
  // probability) and at the prompt's end.
  const int last = static_cast<int>(req.prompt.size()) - 1;
  const int rows[2] = {req.sot_index, last};
  decoder.step(req.prompt, std::span<const int>(rows, 2), logits.data());
  // Read before any rule masks the logits, so suppressing the no-speech token can't change this
  // probability.
  if (req.no_speech_token >= 0 && req.no_speech_token < vocab) {
    kernels::log_softmax(logits.data(), vocab, logprobs.data());
    g.no_speech_prob = std::exp(logprobs[req.no_speech_token]);
  }
  // The searches expect the prompt's final logits in the first row, so they replace the row just
  // used for no-speech.
  std::copy_n(logits.data() + vocab, vocab, logits.data());
  logits.resize(vocab);
  if (req.keep_first_logits) g.first_logits = logits;

  // The last token is never fed back, so it needs no position of its own.
  const int room = decoder.max_length() - static_cast<int>(req.prompt.size()) + 1;
  // With a maximum length of 10 and a prompt of 4, room is 7: six tokens fill positions 4 to 9 and
  // the seventh is only chosen.
  const int max_new = std::max(0, std::min(req.max_new_tokens, room));
  if (max_new > 0) {
    if (sampling) {
      sample(decoder, rules, req, max_new, logits, rng, g);
    } else if (req.beam_size > 1) {
      beam_search(decoder, rules, req, max_new, logits, g);
    } else {
      greedy(decoder, rules, req, max_new, logits.data(), g);
    }
  }
  g.avg_logprob = g.sum_logprob / (static_cast<double>(g.tokens.size()) + 1.0);
  return g;
}

}  // namespace nalfor::whisper
