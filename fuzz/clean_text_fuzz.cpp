// Cleaning of the recognised text before it is typed: any bytes are cleaned
// without fault; UTF-8 stays UTF-8, with no white space at the ends.
#include "fuzz_support.h"
#include "speech/transcriber.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  const std::string_view text = fuzz::as_text(data, size);
  const std::string cleaned = speech::clean_text(text);
  fuzz::require(cleaned.size() <= text.size(), "cleaning never lengthens the text");
  if (fuzz::valid_utf8(text)) {
    fuzz::require(fuzz::valid_utf8(cleaned), "cleaned UTF-8 is UTF-8");
    if (!cleaned.empty()) {
      fuzz::require(cleaned.front() != ' ' && cleaned.back() != ' ', "no space at the ends");
    }
    fuzz::require(cleaned.find("  ") == std::string::npos, "no double space");
  }
  return 0;
}
