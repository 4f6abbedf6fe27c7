/*
 * Turns the command line into an Options value in one pass from left to right, throwing UsageError
 * at the first argument it can't accept. An argument is a file, the -- marker or an option; an
 * option's branch fetches its value through a local helper that may also advance the loop, so it
 * must ask exactly once. A repeated option replaces the earlier value, while files add up in the
 * order given.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace nalfor::cli {

namespace {

// Written by hand, not built from the parser: an option or choice changed in parse_arguments has
// to be changed here as well.
constexpr std::string_view HELP =
    "usage: nalfor-transcribe [options] FILE.wav...\n"
    "\n"
    "Transcribes 16-bit PCM WAV files (any sample rate and channel count) offline\n"
    "with a Whisper model.\n"
    "\n"
    "Model:\n"
    "  --model NAME|DIR         a model size (tiny, tiny.en, base, base.en, small,\n"
    "                           small.en, medium, medium.en, large-v1, large-v2,\n"
    "                           large-v3, large-v3-turbo; aliases large, turbo),\n"
    "                           \"auto\" (chosen by memory and processors, the\n"
    "                           default), or a model directory. A size missing from\n"
    "                           the models folder is downloaded first.\n"
    "  --compute-type int8|float32\n"
    "                           weights in memory (default int8, float32 when the\n"
    "                           model can't be loaded as int8)\n"
    "  --threads N              processor threads (default: the engine's choice)\n"
    "\n"
    "Decoding:\n"
    "  --language CODE|auto     the spoken language, e.g. en, de (default auto:\n"
    "                           detected)\n"
    "  --beam-size N            beam search width; 1 is greedy (default 5)\n"
    "  --temperature T          decode at this one temperature only (default: from\n"
    "                           0.0 up to 1.0 in steps of 0.2 when a result looks wrong)\n"
    "  --no-vad                 transcribe silence too instead of skipping it\n"
    "  --without-timestamps     no timestamps from the model (one segment per window)\n"
    "  --max-new-tokens N       at most N tokens per 30-second window\n"
    "  --initial-prompt TEXT    words the model should expect (names, jargon,\n"
    "                           spellings), given to it as earlier text\n"
    "\n"
    "Output:\n"
    "  --output-format txt|json|srt|vtt\n"
    "                           default txt\n"
    "  --output-dir DIR         write DIR/<file name>.<format> per input instead of\n"
    "                           standard output\n"
    "  --quiet                  no progress or timing on standard error\n"
    "  --help                   this text\n"
    "\n"
    "Exit codes: 0 success, 1 a file or the model failed, 2 bad usage.\n";

constexpr std::string_view USAGE_LINE = "usage: nalfor-transcribe [options] FILE.wav... (--help for the options)\n";

int parse_int(const std::string& option, const std::string& text, int min) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that doesn't fit, so "4x" leaves ptr before the x and
  // is refused. Empty text and values too large for an int set ec.
  if (ec != std::errc() || ptr != end || value < min) {
    throw UsageError(option + " needs a whole number of at least " + std::to_string(min) + ", not '" + text + "'");
  }
  return value;
}

float parse_temperature(const std::string& text) {
  // std::from_chars for floats is missing from some standard libraries still in use.
  std::size_t used = 0;
  float value = 0.0f;
  try {
    value = std::stof(text, &used);
  } catch (const std::exception&) {
    // Zero can't equal the size of a non-empty text, so the check below rejects it; empty text
    // needs its own test there.
    used = 0;
  }
  // std::stof accepts "inf", "nan" and a leading space, so these are refused separately. For
  // "0.5x" used is 3 and the size 4.
  if (text.empty() || used != text.size() || !std::isfinite(value) || value < 0.0f || text.front() == ' ') {
    throw UsageError("--temperature needs a number of 0 or more, not '" + text + "'");
  }
  return value;
}

// Checks the form only, not whether a model knows the language. Capitals fail, so the caller
// lower-cases first.
bool is_language_code(const std::string& code) {
  return !code.empty() && code.size() <= 8 &&
         std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z'); });
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// --output-format is matched against these names after lower-casing its value, so they must be
// lower case.
std::string_view format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::json:
      return "json";
    case OutputFormat::srt:
      return "srt";
    case OutputFormat::vtt:
      return "vtt";
    case OutputFormat::txt:
      break;
  }
  return "txt";
}

std::string_view help_text() { return HELP; }
std::string_view usage_line() { return USAGE_LINE; }

Options parse_arguments(std::span<const std::string> args) {
  Options o;
  bool only_files = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // The empty test must precede arg[0]. A lone - is a file name, and after -- everything is, so
    // a file called -a.wav can still be given.
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      if (arg.empty()) throw UsageError("an empty file name");
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    // --option=value as well as --option value.
    std::optional<std::string> inline_value;
    // Only the first = splits, so --initial-prompt=a=b gives the value a=b. Short options are not
    // split.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Without an inline value this consumes the next argument whatever it looks like: --model
    // --quiet takes "--quiet" as the model.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    // Rejects --quiet=yes instead of silently ignoring the value.
    auto flag = [&]() {
      if (inline_value) throw UsageError(arg + " takes no value");
    };

    if (arg == "--help" || arg == "-h") {
      flag();
      o.help = true;
      // Returns at once, so help works without input files and later arguments are not checked; an
      // error before it still throws.
      return o;
    } else if (arg == "--model") {
      o.model = value();
      // Reached by --model= or an empty quoted argument.
      if (o.model.empty()) throw UsageError("--model needs a model name or directory");
    } else if (arg == "--language") {
      std::string code = ascii_lower(value());
      if (code == "auto") {
        // Clears a code set by an earlier --language, so the last one wins.
        o.language.reset();
      } else if (is_language_code(code)) {
        o.language = code;
      } else {
        throw UsageError("--language needs a language code such as en or de, or auto, not '" + code + "'");
      }
    } else if (arg == "--beam-size") {
      o.beam_size = parse_int(arg, value(), 1);
    } else if (arg == "--temperature") {
      o.temperature = parse_temperature(value());
    } else if (arg == "--no-vad") {
      flag();
      o.vad = false;
    } else if (arg == "--without-timestamps") {
      flag();
      o.without_timestamps = true;
    } else if (arg == "--threads") {
      // Zero is accepted here and for --max-new-tokens, while the beam size starts at 1.
      o.threads = parse_int(arg, value(), 0);
    } else if (arg == "--compute-type") {
      const std::string type = ascii_lower(value());
      if (type == "int8") {
        o.compute_type = whisper::ComputeType::int8;
      } else if (type == "float32") {
        o.compute_type = whisper::ComputeType::float32;
      } else {
        throw UsageError("--compute-type needs int8 or float32, not '" + type + "'");
      }
    } else if (arg == "--max-new-tokens") {
      o.max_new_tokens = parse_int(arg, value(), 0);
    } else if (arg == "--initial-prompt") {
      // Any text is taken, even an empty one, unlike the model and the output folder.
      o.initial_prompt = value();
    } else if (arg == "--output-format") {
      const std::string name = ascii_lower(value());
      bool known = false;
      for (OutputFormat f : {OutputFormat::txt, OutputFormat::json, OutputFormat::srt, OutputFormat::vtt}) {
        // Comparing with format_name keeps the accepted spellings and the reported names the same.
        // A new format must also join the list in this loop.
        if (name == format_name(f)) {
          o.format = f;
          known = true;
        }
      }
      if (!known) throw UsageError("--output-format needs txt, json, srt or vtt, not '" + name + "'");
    } else if (arg == "--output-dir") {
      std::string dir = value();
      if (dir.empty()) throw UsageError("--output-dir needs a folder");
      o.output_dir = dir;
    } else if (arg == "--quiet" || arg == "-q") {
      flag();
      o.quiet = true;
    } else {
      // arg has already lost its =value part, so --foo=1 is reported as --foo.
      throw UsageError("unknown option " + arg);
    }
  }
  // Can only be tested after the loop, because files may stand before, between or after the
  // options.
  if (o.files.empty()) throw UsageError("no input files");
  return o;
}

}  // namespace nalfor::cli
