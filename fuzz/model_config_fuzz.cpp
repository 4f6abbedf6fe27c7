// config.json and preprocessor_config.json: any bytes give a configuration or
// an EngineError. The input holds both files, split at the first NUL byte
// (no NUL: only config.json).
#include <cstring>

#include "fuzz_support.h"
#include "speech/whisper/model_files/model_config.h"
#include "speech/whisper/whisper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  static const std::filesystem::path dir = fuzz::scratch_dir() / "config";
  static const bool made = std::filesystem::create_directories(dir);
  (void)made;
  const std::string_view all = fuzz::as_text(data, size);
  const std::size_t split = all.find('\0');
  std::error_code ec;
  fuzz::write_file(dir / "config.json", all.substr(0, split));
  if (split == std::string_view::npos) {
    std::filesystem::remove(dir / "preprocessor_config.json", ec);
  } else {
    fuzz::write_file(dir / "preprocessor_config.json", all.substr(split + 1));
  }
  try {
    (void)whisper::read_model_config(dir);
  } catch (const whisper::EngineError&) {
  }
  return 0;
}
