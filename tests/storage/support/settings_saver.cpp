// Saves settings over and over until it is killed (or a time limit passes), so
// that a test can kill it at any instant of a save.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/environment.h"
#include "storage/settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings_saver <settings file>\n");
    return 2;
  }
  // The tests pass an ASCII path, which reads the same in any code page.
  const std::filesystem::path file = nalfor::platform::path_from_utf8(argv[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  try {
    for (long counter = 0; std::chrono::steady_clock::now() < deadline; ++counter) {
      nalfor::settings::Record record = nalfor::settings::DEFAULTS();
      record["counter"] = counter;
      // Large enough that a write takes a while, and each save's text differs.
      record["padding"] = std::string(256 * 1024, static_cast<char>('a' + counter % 26));
      record["end"] = counter;
      nalfor::settings::save(record, file);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "settings_saver: %s\n", error.what());
    return 1;
  }
  return 0;
}
