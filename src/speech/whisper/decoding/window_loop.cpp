/*
 * Turns the log-mel features of a whole recording into timed text segments. The language is
 * settled first, then the suppression rules and the fixed prompt tail are built once, and a loop
 * walks over the frames: encode a window, decode it at rising fallback temperatures, cut the
 * tokens at timestamps and move on by what was consumed. Kept tokens feed the prompts of later
 * windows until a reset. The decoder is shared state, so its cache is cleared before every
 * attempt.
 */
#include "speech/whisper/decoding/window_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "speech/whisper/decoding/fallback.h"
#include "speech/whisper/decoding/generate.h"
#include "speech/whisper/layers/decoder.h"
#include "speech/whisper/layers/encoder.h"
#include "speech/whisper/ops/kernels.h"

namespace nalfor::whisper {

namespace {

constexpr double TIME_PER_FRAME = 0.01;
constexpr double TIME_PRECISION = 0.02;
// One timestamp step is 0.02 s and one mel frame 0.01 s, so a timestamp offset times 2 is a frame
// count.
constexpr int INPUT_STRIDE = 2;
constexpr int MAX_PREVIOUS_TOKENS = 223;  // half the text context, less <|startofprev|>
// A window decoded above this temperature is no context for the next one.
constexpr float PROMPT_RESET_TEMPERATURE = 0.5f;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A run of tokens, its timestamp tokens included, with start and end in seconds from the beginning
// of the whole input.
struct Cut {
  std::vector<int> tokens;
  double start = 0.0, end = 0.0;
};

// Segments from timestamp tokens; returns how far seek moves.
int split_by_timestamps(const Tokenizer& tok, const std::vector<int>& tokens, int segment_size, double time_offset,
                        std::vector<Cut>& cuts) {
  const int tb = tok.timestamp_begin();
  const std::size_t n = tokens.size();
  // True when text is followed by one closing timestamp, not a pair: the window's speech is then
  // taken as finished.
  const bool single_ending = n >= 2 && tokens[n - 2] < tb && tokens[n - 1] >= tb;
  std::vector<std::size_t> slices;
  for (std::size_t i = 1; i < n; ++i) {
    // Two timestamps side by side, one closing and one opening, mark a border; the slice ends
    // before the second.
    if (tokens[i] >= tb && tokens[i - 1] >= tb) slices.push_back(i);
  }
  if (!slices.empty()) {
    // The tail after the last pair has its own closing timestamp, so it becomes a cut as well.
    if (single_ending) slices.push_back(n);
    std::size_t last = 0;
    for (std::size_t s : slices) {
      Cut c;
      c.tokens.assign(tokens.begin() + last, tokens.begin() + s);
      // For tokens tb, x, tb+100, tb+100, y, tb+250 the slices are 3 and 6, giving cuts of 0 to 2
      // s and 2 to 5 s after time_offset.
      c.start = time_offset + (c.tokens.front() - tb) * TIME_PRECISION;
      c.end = time_offset + (c.tokens.back() - tb) * TIME_PRECISION;
      cuts.push_back(std::move(c));
      last = s;
    }
    if (single_ending) return segment_size;
    // Text after the last pair has no end yet, so it is dropped and decoded again: a last closing
    // timestamp of tb+100 moves seek by 200 frames, to where the next window starts.
    return (tokens[last - 1] - tb) * INPUT_STRIDE;
  }
  // Without a pair, everything is one cut from the window's start, as long as the window unless a
  // last timestamp other than tb gives the end.
  double duration = segment_size * TIME_PER_FRAME;
  int last_ts = -1;
  for (int t : tokens) {
    if (t >= tb) last_ts = t;
  }
  if (last_ts >= 0 && last_ts != tb) duration = (last_ts - tb) * TIME_PRECISION;
  cuts.push_back({tokens, time_offset, time_offset + duration});
  return segment_size;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // A blank string must return here, since substr throws when the start is npos.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// An empty on_segment or a null trace is simply not used. Segments reach on_segment in the order
// they are found, before they are moved into the result.
Transcription run_windows(LoopParts parts, const LogMel& mel, const DecodeOptions& options,
                          const std::function<void(const Segment&)>& on_segment, LoopTrace* trace) {
  const Tokenizer& tok = parts.tokenizer;
  Transcription result;
  auto& timing = result.info.timing;
  const int content_frames = mel.content_frames();
  result.info.duration = content_frames * TIME_PER_FRAME;

  int encoded_seek = -1;
  auto encode = [&](int seek, int size) {
    // Language detection encodes the window at 0, and the main loop's first pass asks for the same
    // one; this check saves the second encoder run. Both derive the size alike, so seek alone
    // identifies the window.
    if (encoded_seek == seek) return;
    mel.window(seek, size, parts.window_buffer.data());
    auto t0 = Clock::now();
    const float* enc = parts.encoder.forward(parts.window_buffer.data());
    parts.decoder.start_window(enc);
    timing.encoder_seconds += seconds_since(t0);
    ++timing.windows;
    encoded_seek = seek;
  };

  // Language.
  std::string language = "en";
  // Stays 1 when nothing is detected: a given language, a model with one language, or no audio.
  double language_probability = 1.0;
  if (tok.multilingual()) {
    if (options.language && !options.language->empty()) {
      language = *options.language;
      // Checked before any decoding, so a given code is known to have a token when sot_sequence
      // dereferences the lookup.
      if (!tok.language_token(language)) throw EngineError("unknown language code '" + language + "'");
    } else if (content_frames > 0) {
      encode(0, std::min(WINDOW_FRAMES, content_frames));
      auto t0 = Clock::now();
      std::vector<int> lang_ids = parts.config.lang_ids;
      if (lang_ids.empty()) {
        for (const auto& [id, code] : tok.languages()) lang_ids.push_back(id);
      }
      std::vector<float> logits(parts.decoder.vocab());
      const int sot = tok.sot(), row = 0;
      parts.decoder.step(std::span<const int>(&sot, 1), std::span<const int>(&row, 1), logits.data());
      parts.decoder.start_window(nullptr);  // only resets the cache; see below
      // Softmax over the language tokens only. The largest logit is subtracted so that exp cannot
      // overflow: logits 10 and 8 give a sum of 1 + 0.135, and a probability of 0.88 for the
      // first.
      double mx = -1e300;
      for (int id : lang_ids) mx = std::max(mx, static_cast<double>(logits.at(id)));
      double sum = 0.0;
      for (int id : lang_ids) sum += std::exp(logits.at(id) - mx);
      int best = -1;
      for (int id : lang_ids) {
        if (best < 0 || logits[id] > logits[best]) best = id;
      }
      if (best >= 0) {
        const std::string& t = tok.token(best);
        // Strips the two characters at each end: "<|en|>" has 6, so substr(2, 2) leaves "en".
        language = t.size() > 4 ? t.substr(2, t.size() - 4) : t;
        language_probability = std::exp(logits[best] - mx) / sum;
      }
      timing.decoder_seconds += seconds_since(t0);
    }
  }
  result.info.language = language;
  result.info.language_probability = language_probability;

  // Rules and the fixed part of the prompt.
  LogitRules rules;
  rules.suppress = parts.config.suppress_ids.empty() ? tok.non_speech_tokens() : parts.config.suppress_ids;
  for (int id : {tok.transcribe(), tok.translate(), tok.sot(), tok.sot_prev(), tok.sot_lm(), tok.no_speech()}) {
    rules.suppress.push_back(id);
  }
  std::sort(rules.suppress.begin(), rules.suppress.end());
  // unique removes only neighbouring duplicates, hence the sort before it.
  rules.suppress.erase(std::unique(rules.suppress.begin(), rules.suppress.end()), rules.suppress.end());
  rules.suppress_begin = parts.config.suppress_ids_begin;
  if (rules.suppress_begin.empty()) {
    // The vocabulary stores bytes in their token-string form, so a plain space has to be converted
    // before the lookup.
    if (auto space = tok.id_of(bytes_to_token_string(" "))) rules.suppress_begin.push_back(*space);
    rules.suppress_begin.push_back(tok.eot());
  }
  rules.timestamps = !options.without_timestamps;
  rules.eot = tok.eot();
  rules.no_timestamps = tok.no_timestamps();
  rules.timestamp_begin = tok.timestamp_begin();

  std::vector<int> sot_sequence = {tok.sot()};
  if (tok.multilingual()) {
    sot_sequence.push_back(*tok.language_token(language));
    sot_sequence.push_back(tok.transcribe());
  }
  if (options.without_timestamps) sot_sequence.push_back(tok.no_timestamps());

  const std::vector<float> temperatures =
      options.temperatures.empty() ? std::vector<float>{0.0f} : options.temperatures;
  for (float t : temperatures) {
    // The negated comparison also rejects NaN, for which every ordering test is false.
    if (!(t >= 0.0f) || !std::isfinite(t)) throw EngineError("temperatures must be finite and not negative");
  }

  // The initial prompt stands before the text since the last reset.
  const std::vector<int> initial_prompt =
      options.initial_prompt ? tok.prompt_tokens(*options.initial_prompt) : std::vector<int>{};
  std::vector<int> all_tokens;
  // Index into all_tokens where usable context begins. A reset moves it to the end and erases
  // nothing.
  std::size_t prompt_reset_since = 0;
  // Seeded once; the state runs on through attempts and windows, so an extra attempt can change
  // later samples.
  std::mt19937_64 rng(options.seed);
  int seek = 0;
  while (seek < content_frames) {
    const int segment_size = std::min(WINDOW_FRAMES, content_frames - seek);
    const double time_offset = seek * TIME_PER_FRAME;
    encode(seek, segment_size);

    GenerateRequest req;
    std::vector<int> previous = initial_prompt;
    previous.insert(previous.end(), all_tokens.begin() + static_cast<std::ptrdiff_t>(prompt_reset_since),
                    all_tokens.end());
    if (!previous.empty()) {
      req.prompt.push_back(tok.sot_prev());
      // The newest tokens win. With 20 initial prompt tokens and 300 of text, the last 223 are all
      // text and the initial prompt falls out.
      const std::size_t take = std::min<std::size_t>(previous.size(), MAX_PREVIOUS_TOKENS);
      req.prompt.insert(req.prompt.end(), previous.end() - static_cast<std::ptrdiff_t>(take), previous.end());
    }
    // The context length including sot_prev, or 0 without context: the position of sot in the
    // prompt.
    req.sot_index = static_cast<int>(req.prompt.size());
    req.prompt.insert(req.prompt.end(), sot_sequence.begin(), sot_sequence.end());
    req.no_speech_token = tok.no_speech();
    req.eot = tok.eot();
    // Steps from the last prompt token on, as the context allows: at most half
    // of it, and never past its end.
    const int text_ctx = parts.decoder.max_length();
    const int prompt_len = static_cast<int>(req.prompt.size());
    const int total = options.max_new_tokens > 0 ? std::min(text_ctx, prompt_len + options.max_new_tokens) : text_ctx;
    // With a context of 448 and no limit set, a prompt of 3 allows min(224, 446) = 224 steps, and
    // one of 227 allows min(224, 222) = 222.
    req.max_new_tokens = std::min(total / 2, total - (prompt_len - 1));
    req.beam_size = options.beam_size;
    req.patience = options.patience;
    req.length_penalty = options.length_penalty;
    req.best_of = options.best_of;

    // Each temperature in turn until a result needs no fallback. A single
    // temperature is simply the result.
    std::vector<Attempt> attempts;
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t kept = NONE;
    auto t0 = Clock::now();
    for (float temperature : temperatures) {
      req.temperature = temperature;
      // Only the very first attempt keeps its logits; the trace below reads them from
      // attempts.front() while its window list is still empty.
      req.keep_first_logits = trace && trace->windows.empty() && attempts.empty();
      parts.decoder.start_window(nullptr);
      Attempt a;
      a.generation = generate(parts.decoder, rules, req, rng);
      a.temperature = temperature;
      a.compression_ratio = compression_ratio(trim(tok.decode(a.generation.tokens)));
      // Counts the tokens of rejected attempts too, as their time is in decoder_seconds.
      timing.tokens += static_cast<int>(a.generation.tokens.size());
      attempts.push_back(std::move(a));
      if (!needs_fallback(attempts.back(), options)) {
        kept = attempts.size() - 1;
        break;
      }
    }
    // When every temperature failed the last one counts for the prompt reset.
    float temperature = temperatures.back();
    if (kept == NONE) {
      kept = best_failed_attempt(attempts, options);
    } else {
      temperature = attempts[kept].temperature;
    }
    Generation& gen = attempts[kept].generation;
    timing.decoder_seconds += seconds_since(t0);

    bool skip = gen.no_speech_prob > options.no_speech_threshold;
    // Confident text overrules the silence verdict: with thresholds of 0.6 and -1, a no-speech
    // probability of 0.8 is ignored when avg_logprob is -0.4.
    if (gen.avg_logprob > options.log_prob_threshold) skip = false;
    if (trace) {
      if (trace->windows.empty()) trace->first_logits = attempts.front().generation.first_logits;
      WindowTrace w{seek, req.prompt, gen.tokens, temperature, {}, gen.avg_logprob, gen.no_speech_prob, skip};
      for (const auto& a : attempts) w.temperatures.push_back(a.temperature);
      trace->windows.push_back(std::move(w));
    }
    if (skip) {
      seek += segment_size;
      // Leaves out the reset check below, so a silent window keeps the context as it was.
      continue;
    }

    std::vector<Cut> cuts;
    seek += split_by_timestamps(tok, gen.tokens, segment_size, time_offset, cuts);
    for (auto& c : cuts) {
      std::string text = tok.decode(c.tokens);
      // Cuts without length or visible text are neither reported nor used as context, though seek
      // has already moved past them.
      if (c.start == c.end || trim(text).empty()) continue;
      // Must copy before c.tokens is moved into the segment.
      all_tokens.insert(all_tokens.end(), c.tokens.begin(), c.tokens.end());
      Segment s;
      s.start = c.start;
      s.end = c.end;
      s.text = std::move(text);
      s.tokens = std::move(c.tokens);
      s.avg_logprob = gen.avg_logprob;
      s.no_speech_prob = gen.no_speech_prob;
      if (on_segment) on_segment(s);
      result.segments.push_back(std::move(s));
    }
    if (!options.condition_on_previous_text || temperature > PROMPT_RESET_TEMPERATURE) {
      // The initial prompt is held apart from all_tokens, so it still opens the next window's
      // context after a reset.
      prompt_reset_since = all_tokens.size();
    }
  }
  return result;
}

}  // namespace nalfor::whisper
