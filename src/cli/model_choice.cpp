/*
 * Settles a --model argument in two steps: choose_model works out the name and folder without
 * downloading, and prepare_model then finds or downloads that model. An empty name marks a
 * directory given by the user, which is returned as it stands.
 */
#include "cli/model_choice.h"

#include <system_error>

#include "cli/options.h"
#include "platform/environment.h"
#include "speech/model_names.h"

namespace nalfor::cli {
namespace fs = std::filesystem;

ModelChoice choose_model(std::string_view arg, const fs::path& models_dir, const storage::Machine& machine) {
  if (storage::is_auto(arg) || speech::known_model_name(arg)) {
    std::string name = speech::to_engine_model_name(speech::resolve_model_name(arg, machine));
    return {name, speech::model_dir(models_dir, name)};
  }
  fs::path dir = platform::path_from_utf8(arg);
  std::error_code ec;
  // With the error_code overload a path that can't be examined counts as no directory, so the user
  // gets the usage error instead of a filesystem exception.
  if (!fs::is_directory(dir, ec)) {
    throw UsageError("--model: '" + std::string(arg) +
                     "' is neither a model size (tiny, base, small, medium, large-v3, turbo, ...; "
                     "see --help) nor a model directory");
  }
  return {"", dir};
}

fs::path prepare_model(const ModelChoice& choice, const fs::path& models_dir, const speech::DownloadOptions& options,
                       const std::function<void()>& announce) {
  if (choice.name.empty()) return choice.dir;
  if (speech::is_present(choice.name, models_dir)) return speech::find_local(choice.name, models_dir);
  if (announce) announce();
  return speech::download_model(choice.name, models_dir, options);
}

}  // namespace nalfor::cli
