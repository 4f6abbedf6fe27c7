// Saves settings (or, with --history, adds history entries) over and over
// until it is killed or a time limit passes, so that a test can kill it at any
// instant of a write.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/environment.h"
#include "storage/history.h"
#include "storage/settings.h"

int main(int argc, char** argv) {
  const bool history = argc == 3 && std::string(argv[1]) == "--history";
  if (argc != 2 && !history) {
    std::fprintf(stderr, "usage: settings_saver [--history] <file>\n");
    return 2;
  }
  // The tests pass an ASCII path, which reads the same in any code page.
  const std::filesystem::path file = nalfor::platform::path_from_utf8(argv[argc - 1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  try {
    for (long counter = 0; std::chrono::steady_clock::now() < deadline; ++counter) {
      if (history) {
        // Large entries, so that a write takes a while.
        nalfor::storage::add_to_history(std::to_string(counter) + std::string(64 * 1024, 'h'), file, counter);
        continue;
      }
      nalfor::storage::SettingsJson record = nalfor::storage::DEFAULT_SETTINGS();
      record["counter"] = counter;
      // Large enough that a write takes a while, and each save's text differs.
      record["padding"] = std::string(256 * 1024, static_cast<char>('a' + counter % 26));
      record["end"] = counter;
      nalfor::storage::save_settings(record, file);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "settings_saver: %s\n", error.what());
    return 1;
  }
  return 0;
}
