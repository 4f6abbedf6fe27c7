#include "core/entry.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "base/log.h"
#include "core/single_instance.h"
#include "core/version.h"
#include "platform/environment.h"
#include "platform/std_streams.h"
#include "platform/system_functions.h"
#include "storage/paths.h"

namespace nalfor::core {
namespace fs = std::filesystem;

namespace {

bool has_argument(const std::vector<std::string>& args, std::string_view option) {
  // args[0] is the program itself.
  return std::find(args.begin() + std::min<std::size_t>(1, args.size()), args.end(), option) != args.end();
}

}  // namespace

void rotate_log(const fs::path& log) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(log, ec);
  if (ec || size <= LOG_ROTATE_BYTES) return;
  fs::path previous = log.parent_path() / "nalfor.log.1";
  fs::remove(previous, ec);
  fs::rename(log, previous, ec);
}

bool should_redirect(bool has_stdout, bool has_stderr, bool packaged, const std::optional<std::string>& log_to_file) {
  return !has_stdout || !has_stderr || packaged || log_to_file == std::optional<std::string>("1");
}

void setup_logging(bool rotate) {
  storage::ensure_dirs();  // a failure here ends start-up
  if (rotate) rotate_log(storage::LOG_FILE());
  if (should_redirect(platform::has_stdout(), platform::has_stderr(), platform::runs_packaged(),
                      platform::get_env("NALFOR_LOG_TO_FILE"))) {
    // When the file can't be opened the output stays where it was.
    platform::redirect_output_to(storage::LOG_FILE());
  }
}

// Loading a module: the components are linked into the executable, so what is
// left to load is what they resolve from the system when they start (the
// system libraries and functions each one calls). Nothing is constructed or
// started: no window, no device, no hotkey, no settings.
static void load_modules() {
  for (std::string_view module : {"app", "hotkey_manager", "recorder", "text_inserter", "transcriber"}) {
    std::vector<std::string> missing = platform::unresolved_system_functions(module);
    if (!missing.empty()) {
      std::string names;
      for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
      throw std::runtime_error("cannot load module " + std::string(module) + ": missing " + names);
    }
  }
}

int selftest() {
  load_modules();
  std::error_code ec;
  bool icon = fs::exists(storage::resource_path({"icons", "nalfor-tray-32.png"}), ec);
  std::string marker = "SELFTEST-OK " + std::string(VERSION) + " icon=" + (icon ? "yes" : "no") + "\r\n";
  fs::path file = storage::LOG_DIR() / "selftest.txt";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(marker.data(), static_cast<std::streamsize>(marker.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + platform::path_to_utf8(file));
  base::log_line("selftest ok " + std::string(VERSION));
  return icon ? 0 : 3;
}

int run_program(const std::vector<std::string>& args, const std::function<void()>& application) {
  if (has_argument(args, "--version")) {
    std::string answer = "Nalfor " + std::string(VERSION) + "\n";
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (has_argument(args, "--selftest")) {
    setup_logging();
    return selftest();
  }
  // The lock first: a second instance must not rotate the log the running one writes.
  const bool alone = acquire_single_instance();
  setup_logging(/*rotate=*/alone);
  if (!alone) {
    base::log_line("Nalfor is already running.");
    return 0;
  }
  application();
  return 0;
}

}  // namespace nalfor::core
