#include "cli/model_choice.h"

#include <system_error>

#include "cli/options.h"
#include "platform/environment.h"
#include "speech/model_names.h"

namespace nalfor::cli {
namespace fs = std::filesystem;

ModelChoice choose_model(std::string_view arg, const fs::path& models_dir, const settings::Machine& machine) {
  if (settings::is_auto(arg) || transcriber::known_model_name(arg)) {
    std::string name = transcriber::to_engine_model_name(transcriber::resolve_model_name(arg, machine));
    return {name, model_download::model_dir(models_dir, name)};
  }
  fs::path dir = platform::path_from_utf8(arg);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    throw UsageError("--model: '" + std::string(arg) +
                     "' is neither a model size (tiny, base, small, medium, large-v3, turbo, ...; "
                     "see --help) nor a model directory");
  }
  return {"", dir};
}

fs::path prepare_model(const ModelChoice& choice, const fs::path& models_dir, const model_download::Options& options,
                       const std::function<void()>& announce) {
  if (choice.name.empty()) return choice.dir;
  if (model_download::is_present(choice.name, models_dir)) return model_download::find_local(choice.name, models_dir);
  if (announce) announce();
  return model_download::download(choice.name, models_dir, options);
}

}  // namespace nalfor::cli
