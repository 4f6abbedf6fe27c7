/*
 * Builds an eight-character name part from one process-wide random engine, seeded once and locked
 * because concurrent draws would race.
 */
#include "platform/unique_file_name.h"

#include <mutex>
#include <random>

namespace nalfor::platform {

std::string random_name_part() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive and sizeof counts the closing NUL: 38 - 2 = 36, the index of the
  // final '_'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(ALPHABET) - 2);
  std::string out(8, '_');
  std::lock_guard lock(mutex);
  for (char& c : out) c = ALPHABET[pick(engine)];
  return out;
}

}  // namespace nalfor::platform
