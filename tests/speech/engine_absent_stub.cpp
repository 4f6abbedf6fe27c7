// Linked into the tests while the Whisper engine is not part of the build.
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

std::unique_ptr<Model> load_model(const std::filesystem::path& dir, const LoadOptions&) {
  throw EngineError("the Whisper engine is not part of this build (" + dir.string() + ")");
}

}  // namespace nalfor::whisper
