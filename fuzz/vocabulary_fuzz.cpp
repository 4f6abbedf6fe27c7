// vocabulary.json and vocabulary.txt: any bytes give token strings or an
// EngineError. The first byte chooses the file; the rest is its content.
#include "fuzz_support.h"
#include "speech/whisper/decoding/tokenizer.h"
#include "speech/whisper/model_files/model_config.h"
#include "speech/whisper/whisper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  if (size == 0) return 0;
  static const std::filesystem::path dir = fuzz::scratch_dir() / "vocabulary";
  static const bool made = std::filesystem::create_directories(dir);
  (void)made;
  const bool json = (data[0] & 1) == 0;
  std::error_code ec;
  std::filesystem::remove(dir / (json ? "vocabulary.txt" : "vocabulary.json"), ec);
  fuzz::write_file(dir / (json ? "vocabulary.json" : "vocabulary.txt"), fuzz::as_text(data + 1, size - 1));
  try {
    std::vector<std::string> vocabulary = whisper::read_vocabulary(dir);
    fuzz::require(!vocabulary.empty(), "a vocabulary that loads has tokens");
    // The tokenizer is built from whatever the file held.
    const whisper::Tokenizer tokenizer(std::move(vocabulary), "vocabulary");
    (void)tokenizer.non_speech_tokens();
    std::vector<int> ids;
    for (int id = -1; id <= tokenizer.size(); ++id) ids.push_back(id);
    fuzz::require(fuzz::valid_utf8(tokenizer.decode(ids)), "decoded text is UTF-8");
  } catch (const whisper::EngineError&) {
  }
  return 0;
}
