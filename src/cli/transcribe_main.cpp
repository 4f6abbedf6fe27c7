// nalfor-transcribe: transcribes 16-bit WAV files with a model directory and
// prints the text on stdout and where the time went on stderr.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "audio/resample.h"
#include "audio/wav.h"
#include "cli/peak_memory.h"
#include "platform/environment.h"
#include "speech/whisper/whisper.h"

namespace {

// Goes to stderr both when parse returns false and after the message of a parse error.
constexpr const char* USAGE =
    "usage: nalfor-transcribe --model DIR [--language CODE|auto] [--threads N]\n"
    "                         [--compute-type float32] [--without-timestamps]\n"
    "                         [--max-new-tokens N] [--segments] FILE.wav...\n";

struct Args {
  std::string model;
  std::string language = "auto";
  int threads = 0;
  std::string compute_type = "float32";
  bool without_timestamps = false;
  bool segments = false;
  int max_new_tokens = 0;
  std::vector<std::string> files;
};

// Fills a from the arguments. False asks the caller to show the usage text: for --help, or when
// the model or the inputs are missing. An unknown option, an option without its value and a number
// that std::stoi cannot read end in an exception instead; main answers both outcomes with exit
// code 2.
bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop's own i, so that the value is not read again as an argument: in "--threads
    // 4 a.wav" it returns "4" and the loop goes on at a.wav.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--model") a.model = value();
    else if (arg == "--language") a.language = value();
    else if (arg == "--threads") a.threads = std::stoi(value());
    else if (arg == "--compute-type") a.compute_type = value();
    else if (arg == "--max-new-tokens") a.max_new_tokens = std::stoi(value());
    else if (arg == "--without-timestamps") a.without_timestamps = true;
    else if (arg == "--segments") a.segments = true;
    else if (arg == "--help" || arg == "-h") return false;
    else if (!arg.empty() && arg[0] == '-') throw std::runtime_error("unknown option " + arg);
    else a.files.push_back(arg);
  }
  return !a.model.empty() && !a.files.empty();
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nalfor;
  Args args;
  try {
    if (!parse(argc, argv, args)) {
      std::fputs(USAGE, stderr);
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nalfor-transcribe: %s\n%s", e.what(), USAGE);
    return 2;
  }
  // One handler covers loading and all inputs: the first failure ends the run with exit code 1,
  // and the inputs after it are not transcribed.
  try {
    whisper::LoadOptions lo;
    lo.compute_type = args.compute_type;
    lo.threads = args.threads;
    const auto t_load = std::chrono::steady_clock::now();
    auto model = whisper::load_model(platform::path_from_utf8(args.model), lo);
    const double load_s = since(t_load);
    std::fprintf(stderr, "load: %.3f s\n", load_s);

    whisper::DecodeOptions opt;
    // Left unset for "auto" or an empty value, which leaves the language to be detected.
    if (args.language != "auto" && !args.language.empty()) opt.language = args.language;
    // One beam and a single temperature of 0 make the decoding greedy, with no higher temperature
    // to fall back to.
    opt.beam_size = 1;
    opt.temperatures = {0.0f};
    opt.without_timestamps = args.without_timestamps;
    opt.max_new_tokens = args.max_new_tokens;
    for (const auto& file : args.files) {
      // Any rate and channel count, converted as the recorder converts its input.
      const std::vector<std::int16_t> pcm16k =
          audio::first_channel_at_16k(wav::read_pcm16(platform::path_from_utf8(file)));
      std::vector<float> samples(pcm16k.size());
      // Scales the 16-bit range to -1.0 up to just under 1.0: -32768 becomes -1.0 and 16384
      // becomes 0.5.
      std::transform(pcm16k.begin(), pcm16k.end(), samples.begin(),
                     [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
      // Starts after reading and conversion, so total covers transcribe alone.
      const auto t0 = std::chrono::steady_clock::now();
      auto result = model->transcribe(samples, opt);
      const double total = since(t0);
      std::string text;
      for (const auto& s : result.segments) {
        // Segment texts are printed and joined as they come, with nothing put between them, so any
        // spacing has to be in the texts themselves.
        if (args.segments) std::printf("[%.2f -> %.2f]%s\n", s.start, s.end, s.text.c_str());
        text += s.text;
      }
      if (!args.segments) std::printf("%s\n", text.c_str());
      // Pushes the text out before the timing goes to stderr, which keeps the two in order when
      // both reach the same terminal.
      std::fflush(stdout);
      const auto& t = result.info.timing;
      std::fprintf(stderr,
                   "%s: %.2f s of audio, language %s (%.3f)\n"
                   "  features %.3f s | encoder %.3f s (%d windows) | decoder %.3f s, %d tokens, %.1f tokens/s\n"
                   "  total %.3f s | peak memory %.1f MB\n",
                   file.c_str(), result.info.duration, result.info.language.c_str(),
                   result.info.language_probability, t.features_seconds, t.encoder_seconds, t.windows,
                   t.decoder_seconds, t.tokens, t.decoder_seconds > 0 ? t.tokens / t.decoder_seconds : 0.0, total,
                   static_cast<double>(cli::peak_memory_bytes()) / (1024.0 * 1024.0));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nalfor-transcribe: %s\n", e.what());
    return 1;
  }
  return 0;
}
