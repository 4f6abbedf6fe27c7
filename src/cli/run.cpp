/*
 * Carries a command line through to an exit code in three stages: options, output names and model
 * choice; then a download if needed and loading; then one transcription per input. A failure in
 * the first two stages ends the run, whereas a failing input is reported and the loop goes on.
 * Documents go to env.out or to files, while progress, timings and errors go to env.err. The model
 * and the decode options are built once and shared by all inputs.
 */
#include "cli/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>

#include "audio/wav.h"
#include "audio/engine_input.h"
#include "cli/model_choice.h"
#include "cli/options.h"
#include "platform/process_usage.h"
#include "cli/progress.h"
#include "cli/writers.h"
#include "platform/environment.h"
#include "platform/file_replace.h"
#include "speech/model_sizes.h"
#include "speech/transcriber.h"
#include "speech/whisper/whisper.h"
#include "storage/paths.h"
#include "base/audio_format.h"

namespace nalfor::cli {
namespace fs = std::filesystem;

namespace {

constexpr const char* PROGRAM = "nalfor-transcribe: ";

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Formats in two passes: the first call only measures, the second writes. The buffer has one char
// more for snprintf's terminating zero, which the resize then drops. Strings must be passed as
// c_str(), since the values go straight into C varargs.
std::string printf_string(const char* format, auto... values) {
  const int size = std::snprintf(nullptr, 0, format, values...);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, values...);
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// Where each input's document goes with --output-dir: <dir>/<input name without .wav>.<format>.
std::map<std::string, fs::path> output_paths(const Options& o) {
  std::map<std::string, fs::path> paths;
  if (!o.output_dir) return paths;
  const fs::path dir = platform::path_from_utf8(*o.output_dir);
  // Inputs from different folders can share a name: a/talk.wav and b/talk.wav would both become
  // talk.srt and are refused. The same path listed twice is let through and keeps one output path.
  std::map<fs::path, std::string> taken;
  for (const auto& file : o.files) {
    fs::path name = platform::path_from_utf8(file).filename();
    name.replace_extension(std::string(format_name(o.format)));
    auto [it, fresh] = taken.emplace(name, file);
    if (!fresh && it->second != file) {
      throw UsageError("'" + it->second + "' and '" + file + "' would both be written to " +
                       platform::path_to_utf8(name));
    }
    paths[file] = dir / name;
  }
  return paths;
}

std::unique_ptr<whisper::Model> load(const fs::path& dir, const Options& o) {
  auto load_as = [&](whisper::ComputeType compute_type) {
    whisper::LoadOptions lo;
    lo.threads = o.threads;
    lo.compute_type = compute_type;
    return whisper::load_model(dir, lo);
  };
  // An explicit compute type is tried alone, so its failure reaches the caller.
  if (o.compute_type) return load_as(*o.compute_type);
  return speech::load_int8_or_float32(load_as);
}

// total is the time around transcribe alone, without reading the input or writing the document.
// Both ratios become 0 where the divisor is 0. 6 s spent on 60 s of audio gives a real-time factor
// of 0.100; below 1 is faster than playback.
std::string timing_text(const std::string& file, const whisper::Transcription& r, double total) {
  const auto& t = r.info.timing;
  const double duration = r.info.duration;
  return printf_string("%s: %.2f s of audio, language %s (%.3f)\n", file.c_str(), duration, r.info.language.c_str(),
                       r.info.language_probability) +
         printf_string("  features %.3f s | encoder %.3f s (%d windows) | decoder %.3f s, %d tokens, %.1f tokens/s\n",
                       t.features_seconds, t.encoder_seconds, t.windows, t.decoder_seconds, t.tokens,
                       t.decoder_seconds > 0 ? t.tokens / t.decoder_seconds : 0.0) +
         printf_string("  total %.3f s | real-time factor %.3f | peak memory %.1f MB\n", total,
                       duration > 0 ? total / duration : 0.0,
                       static_cast<double>(platform::peak_memory_bytes()) / (1024.0 * 1024.0));
}

}  // namespace

whisper::DecodeOptions decode_options(const Options& o) {
  whisper::DecodeOptions d;
  d.language = o.language;
  d.beam_size = o.beam_size;
  // A given temperature replaces the whole list with one entry; otherwise the engine's default
  // list stays.
  if (o.temperature) d.temperatures = {*o.temperature};
  d.vad_filter = o.vad;
  d.without_timestamps = o.without_timestamps;
  d.max_new_tokens = o.max_new_tokens;
  d.initial_prompt = o.initial_prompt;
  return d;
}

int run(std::span<const std::string> args, Environment& env) {
  std::ostream& err = env.err;
  Options o;
  ModelChoice choice;
  std::map<std::string, fs::path> outputs;
  const fs::path models_dir = env.models_dir.empty() ? storage::MODELS_DIR() : env.models_dir;
  try {
    o = parse_arguments(args);
    if (o.help) {
      env.out << help_text() << std::flush;
      return EXIT_OK;
    }
    // Comes before the model is chosen or fetched, so a name clash ends the run without a
    // download.
    outputs = output_paths(o);
    choice = choose_model(o.model, models_dir, env.machine ? *env.machine : storage::system_machine());
  } catch (const UsageError& e) {
    err << PROGRAM << e.what() << '\n' << usage_line() << std::flush;
    return EXIT_USAGE;
  }

  std::unique_ptr<whisper::Model> model;
  try {
    if (o.output_dir) {
      std::error_code ec;
      const fs::path dir = platform::path_from_utf8(*o.output_dir);
      fs::create_directories(dir, ec);
      if (!fs::is_directory(dir, ec)) throw std::runtime_error("cannot create the output folder " + *o.output_dir);
    }
    const int approx_mb = speech::approx_size_mb(choice.name);
    ProgressLine bar(err, env.err_is_terminal);
    bool downloaded = false;
    std::uint64_t received = 0;
    fs::path dir;
    bool waited = false;
    // A copy, because the callbacks set below refer to locals of this block and must not stay
    // behind in env.
    speech::DownloadOptions download = env.download;
    download.waiting = [&] {
      waited = true;
      if (!o.quiet) {
        err << "Model " << choice.name << " is being downloaded by another Nalfor program: waiting for it\n"
            << std::flush;
      }
    };
    download.progress = [&](std::uint64_t bytes) {
      received = bytes;
      if (o.quiet) return;
      // The step is the percentage in tens: 20 to 29 all give 2, so off a terminal they share one
      // line. With an unknown size it stays 0 and only the first report is written.
      bar.update(download_progress_text(choice.name, bytes, approx_mb), download_percent(bytes, approx_mb) / 10);
    };
    try {
      dir = prepare_model(choice, models_dir, download, [&] {
        downloaded = true;
        if (!o.quiet) {
          err << "Model " << choice.name << " is not in " << platform::path_to_utf8(models_dir)
              << " yet: downloading it\n";
        }
      });
    } catch (...) {
      bar.finish("");  // the error goes on a line of its own
      throw;
    }
    // Having waited and received no bytes means that the other program did the transfer. If bytes
    // arrived here after a wait, the second message applies: 78643200 bytes show as 75.0 MB.
    if (downloaded && waited && received == 0 && !o.quiet) {
      bar.finish("The other program has downloaded model " + choice.name);
    } else if (downloaded && !o.quiet) {
      bar.finish(printf_string("Downloaded model %s (%.1f MB)", choice.name.c_str(),
                               static_cast<double>(received) / (1024.0 * 1024.0)));
    }
    const auto t_load = std::chrono::steady_clock::now();
    try {
      model = load(dir, o);
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot load the model in " + platform::path_to_utf8(dir) + ": " + e.what());
    }
    if (!o.quiet) {
      err << "Model " << platform::path_to_utf8(dir) << printf_string(" loaded in %.3f s\n", since(t_load))
          << std::flush;
    }
  } catch (const std::exception& e) {
    err << PROGRAM << e.what() << '\n' << std::flush;
    return EXIT_FAILED;
  }

  const whisper::DecodeOptions decode = decode_options(o);
  int failed = 0;
  const std::size_t count = o.files.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& file = o.files[i];
    ProgressLine progress(err, env.err_is_terminal && !o.quiet);
    try {
      const fs::path input = platform::path_from_utf8(file);
      std::error_code ec;
      if (!fs::exists(input, ec)) throw std::runtime_error("no such file");
      std::vector<float> samples;
      try {
        samples = audio::read_audio(input);
      } catch (const audio::WavError& e) {
        throw std::runtime_error(std::string("not a 16-bit PCM WAV file: ") + e.what());
      }
      const double duration = static_cast<double>(samples.size()) / base::SAMPLE_RATE;
      const std::string label = count > 1 ? printf_string("[%zu/%zu] %s", i + 1, count, file.c_str()) : file;
      const auto t0 = std::chrono::steady_clock::now();
      whisper::Transcription result = model->transcribe(samples, decode, [&](const whisper::Segment& s) {
        // Shown only on a terminal: redrawn in place.
        if (env.err_is_terminal && !o.quiet && duration > 0) {
          // Keeps the percentage within 0 to 100 for a segment end outside the audio: 20.4 s of
          // 20.0 s counts as 20.0.
          const double done = std::clamp(s.end, 0.0, duration);
          const int percent = static_cast<int>(done / duration * 100.0);
          progress.update(printf_string("%s: %d%% (%.1f of %.1f s)", label.c_str(), percent, done, duration), 0);
        }
      });
      const double total = since(t0);
      // Wipes the progress line before the document is written, since both streams may show on the
      // same terminal.
      progress.finish("");

      auto where = outputs.find(file);
      if (where != outputs.end()) {
        // Compares the files themselves, so two spellings of one path are caught as well. With ec,
        // an output that does not exist yet gives false instead of an exception.
        if (fs::equivalent(where->second, input, ec)) throw std::runtime_error("the output would replace the input");
        platform::write_file_durably(where->second, write_output(o.format, result, file, false, "\r\n"));
      } else {
        env.out << write_output(o.format, result, file, true, "\n") << std::flush;
      }
      if (!o.quiet) err << timing_text(label, result, total) << std::flush;
    } catch (const std::exception& e) {
      // Writes nothing if the line was already ended above; otherwise it removes a half-done
      // progress line so that the error does not run into it.
      progress.finish("");
      err << PROGRAM << file << ": " << e.what() << '\n' << std::flush;
      ++failed;
    }
  }
  return failed > 0 ? EXIT_FAILED : EXIT_OK;
}

}  // namespace nalfor::cli
