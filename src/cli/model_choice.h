#pragma once
// Which model --model means: a size name, an alias or "auto" (resolved as the
// "model" setting is, into the program's models folder), or a model directory.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "speech/model_download.h"
#include "storage/model_choice.h"

namespace nalfor::cli {

struct ModelChoice {
  std::string name;           // the canonical size name; empty for a directory given as such
  std::filesystem::path dir;  // where the model is (or will be, once downloaded)
};

// A size name, alias or "auto" always means the size (write ./small for a folder
// called small); anything else must be an existing directory. Throws UsageError.
ModelChoice choose_model(std::string_view arg, const std::filesystem::path& models_dir,
                         const storage::Machine& machine);

// The model's directory, downloading a missing size model first (with the
// options' progress); announce is called before a download starts. Throws
// speech::DownloadError.
std::filesystem::path prepare_model(const ModelChoice& choice, const std::filesystem::path& models_dir,
                                    const speech::DownloadOptions& options, const std::function<void()>& announce);

}  // namespace nalfor::cli
