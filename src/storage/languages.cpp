#include "storage/languages.h"

namespace nalfor::languages {

std::string display_name(std::string_view code) {
  for (const Language& language : LANGUAGES) {
    if (language.code == code) return std::string(language.native_name);
  }
  return std::string(code);
}

}  // namespace nalfor::languages
