/*
 * Scans the language table for an exact, case-sensitive code and falls back to the code.
 */
#include "storage/languages.h"

namespace nalfor::storage {

std::string language_display_name(std::string_view code) {
  for (const Language& language : LANGUAGES) {
    if (language.code == code) return std::string(language.native_name);
  }
  return std::string(code);
}

}  // namespace nalfor::storage
