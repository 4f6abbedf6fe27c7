// model.bin: any bytes give a model or an EngineError, and every variable of a
// model that loads converts as the loader converts it.
#include "fuzz_support.h"
#include "speech/whisper/model_files/model_bin.h"
#include "speech/whisper/whisper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nalfor;
  static const std::filesystem::path file = fuzz::scratch_dir() / "model.bin";
  fuzz::write_file(file, fuzz::as_text(data, size));
  try {
    const whisper::ModelBin bin = whisper::read_model_bin(file);
    std::vector<std::string> names;
    for (const auto& [name, variable] : bin.variables) names.push_back(name);
    for (const auto& [alias, target] : bin.aliases) names.push_back(alias);
    for (const auto& name : names) {
      const whisper::RawVariable* v = bin.find(name);
      if (!v) continue;
      try {
        if (v->elements() == 1) (void)bin.scalar(name);
        const std::vector<float> values = bin.to_float(name);
        fuzz::require(static_cast<std::int64_t>(values.size()) == v->elements(), "one float per element");
      } catch (const whisper::EngineError&) {
      }
    }
  } catch (const whisper::EngineError&) {
  }
  return 0;
}
