#include "cli/model_choice.h"

#include <system_error>

#include "cli/options.h"
#include "platform/environment.h"
#include "platform/http_client.h"
#include "speech/model_names.h"
#include "base/utf8.h"

namespace nalfor::cli {
namespace fs = std::filesystem;

namespace {

// Whether the alias table knows the name, spelled in any of the forms the
// "model" setting accepts (any case, "ggml-<name>.bin", "<name>.bin").
bool is_model_name(std::string_view arg) {
  std::string key = base::ascii_lower(base::trim(arg));
  if (key.ends_with(".bin")) {
    key.resize(key.size() - 4);
    if (key.starts_with("ggml-")) key.erase(0, 5);
  }
  for (const auto& [alias, canonical] : transcriber::MODEL_ALIASES) {
    if (key == alias) return true;
  }
  return false;
}

// Counts the body bytes that pass through to the real client.
class CountingHttpClient : public platform::HttpClient {
 public:
  CountingHttpClient(platform::HttpClient& inner, const DownloadProgress& progress)
      : inner_(inner), progress_(progress) {}

  void get(const platform::HttpRequest& request, const std::function<bool(const platform::HttpResponse&)>& on_response,
           const std::function<bool(std::string_view)>& on_body) override {
    inner_.get(request, on_response, [&](std::string_view bytes) {
      received_ += bytes.size();
      if (progress_) progress_(received_);
      return on_body(bytes);
    });
  }

 private:
  platform::HttpClient& inner_;
  const DownloadProgress& progress_;
  std::uint64_t received_ = 0;
};

}  // namespace

ModelChoice choose_model(std::string_view arg, const fs::path& models_dir, const settings::Machine& machine) {
  if (settings::is_auto(arg) || is_model_name(arg)) {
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
                       const std::function<void()>& announce, const DownloadProgress& progress) {
  if (choice.name.empty()) return choice.dir;
  if (model_download::is_present(choice.name, models_dir)) return model_download::find_local(choice.name, models_dir);
  if (announce) announce();
  std::unique_ptr<platform::HttpClient> system_client;
  platform::HttpClient* inner = options.http;
  if (!inner) {
    system_client = platform::make_system_http_client();
    inner = system_client.get();
  }
  CountingHttpClient counting(*inner, progress);
  model_download::Options counted = options;
  counted.http = &counting;
  return model_download::download(choice.name, models_dir, counted);
}

}  // namespace nalfor::cli
