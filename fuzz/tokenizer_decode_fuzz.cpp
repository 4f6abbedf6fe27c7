// The tokenizer's decode of arbitrary token ids, and the round trip of text
// through encode and decode, over a vocabulary whose ordinary tokens may be
// any bytes (vocabulary.txt can hold anything).
// Input: up to 16 extra tokens, each ended by '\n', then "\n" and the ids.
// Each id takes two bytes, in range of the vocabulary (and a little beyond it
// on both sides), or five bytes after a 0xFF marker for any 32-bit value.
#include <algorithm>
#include <cstring>
#include <optional>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "speech/whisper/decoding/tokenizer.h"
#include "speech/whisper/whisper.h"

namespace {

std::vector<std::string> base_vocabulary() {
  using nalfor::whisper::bytes_to_token_string;
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(bytes_to_token_string(std::string(1, static_cast<char>(b))));
  for (const char* word :
       {" the", " hello", " world", "\xE2\x99\xAA", " \xC3\xA9t\xC3\xA9", "\xE4\xBD\xA0\xE5\xA5\xBD"}) {
    v.push_back(bytes_to_token_string(word));
  }
  return v;
}

const char* const SPECIALS[] = {"<|endoftext|>",  "<|startoftranscript|>", "<|en|>",        "<|de|>",
                                "<|translate|>",  "<|transcribe|>",        "<|startoflm|>", "<|startofprev|>",
                                "<|nocaptions|>", "<|notimestamps|>",      "<|0.00|>",      "<|0.02|>"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  std::vector<std::string> extra_tokens;
  std::size_t pos = 0;
  for (int extra = 0; extra < 16 && pos < size; ++extra) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - data) : size;
    if (end == pos) {  // an empty line ends the tokens
      ++pos;
      break;
    }
    extra_tokens.emplace_back(reinterpret_cast<const char*>(data + pos), end - pos);
    pos = end + 1;
  }
  // Building a tokenizer dominates the time; the one without extra tokens is built once.
  static const whisper::Tokenizer plain = [] {
    std::vector<std::string> v = base_vocabulary();
    for (const char* s : SPECIALS) v.emplace_back(s);
    return whisper::Tokenizer(std::move(v), "fuzz");
  }();
  std::optional<whisper::Tokenizer> own;
  if (!extra_tokens.empty()) {
    std::vector<std::string> vocabulary = base_vocabulary();
    vocabulary.insert(vocabulary.end(), extra_tokens.begin(), extra_tokens.end());
    for (const char* s : SPECIALS) vocabulary.emplace_back(s);
    own.emplace(std::move(vocabulary), "fuzz");
  }
  const whisper::Tokenizer& tokenizer = own ? *own : plain;

  const int span = tokenizer.size() + 8;
  const std::size_t ids_start = std::min(pos, size);  // the set-up above may read past a short input
  std::vector<int> ids;
  while (pos + 2 <= size) {
    if (data[pos] == 0xFF && pos + 5 <= size) {
      std::int32_t raw;
      std::memcpy(&raw, data + pos + 1, 4);
      ids.push_back(raw);
      pos += 5;
    } else {
      ids.push_back(((data[pos] << 8) | data[pos + 1]) % span - 4);
      pos += 2;
    }
  }
  fuzz::require(fuzz::valid_utf8(tokenizer.decode(ids)), "decoded text is UTF-8");

  // The same bytes as text: its tokens give it back, ill-formed UTF-8 repaired.
  const std::string text(reinterpret_cast<const char*>(data + ids_start), size - ids_start);
  fuzz::require(tokenizer.decode(tokenizer.encode(text)) == base::to_valid_utf8(text), "encoded text decodes back");
  return 0;
}
