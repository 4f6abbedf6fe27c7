// The preparation mends a model that is there but broken: one that fails to
// load is set aside and fetched once more; one whose downloaded files are
// intact but still won't load is not fetched again. Each failure ends in a
// notice that says what went wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "hub_test.h"
#include "support/files.h"
#include "platform/environment.h"
#include "speech/model_download_manifest.h"
#include "speech/model_manager.h"

namespace nalfor::speech {
namespace {
namespace fs = std::filesystem;

using test_support::read_file;

class NullModel : public whisper::Model {
 public:
  whisper::Transcription transcribe(std::span<const float>, const whisper::DecodeOptions&,
                                    const std::function<void(const whisper::Segment&)>&) override {
    return {};
  }
  bool is_multilingual() const override { return true; }
};

struct Outcome {
  std::vector<std::string> statuses;
  std::vector<std::vector<std::string>> toasts;  // title, message, urgency
  int ready_calls = 0;
  std::optional<std::string> error;
};

class ModelRepair : public HubTest {
 protected:
  // One preparation of `name` on this thread; the loader is the given one.
  Outcome prepare(const std::string& name, const std::string& base_url, ModelFactory factory) {
    Outcome out;
    std::mutex mutex;
    ModelManager::Services services;
    services.models_dir = models;
    services.download_options.base_url = base_url;
    services.download_options.attempts = 1;
    services.download_options.pause = [](int) {};
    services.factory = std::move(factory);
    ModelManager manager(
        [name](std::string_view key) -> std::optional<nlohmann::ordered_json> {
          if (key == "model") return name;
          return std::nullopt;
        },
        [&](const std::string& text) {
          std::lock_guard lock(mutex);
          out.statuses.push_back(text);
        },
        [&](const std::string& title, const std::string& message, nalfor::platform::Urgency urgency) {
          out.toasts.push_back({title, message, std::string(nalfor::platform::urgency_name(urgency))});
        },
        [&] { ++out.ready_calls; }, services);
    manager.prepare_on_this_thread();
    out.error = manager.error();
    return out;
  }

  // The model's required files as served, without a manifest: as an older version left them.
  void copy_served_model(const std::string& name) {
    fs::create_directories(models / name);
    for (const auto& alternatives : repository_for(name).required)
      fs::copy_file(server->root() / alternatives.front(), models / name / alternatives.front());
  }

  // The model's files as served, with model.bin's bytes changed but not its
  // size: a model from before manifests that no size check can fault.
  void place_garbled_model(const std::string& name) {
    copy_served_model(name);
    fs::path dir = models / name;
    std::string bytes = read_file(dir / "model.bin");
    bytes[0] ^= 0x55;
    std::ofstream(dir / "model.bin", std::ios::binary | std::ios::trunc) << bytes;
  }

  // A loader that accepts only the served model.bin.
  ModelFactory strict_loader() {
    return [this](const ModelRequest& request) -> ModelPtr {
      if (read_file(request.download_root / request.name / "model.bin") != read_file(server->root() / "model.bin"))
        throw std::runtime_error("Unable to load model '" + request.name + "': not a model file");
      return std::make_shared<NullModel>();
    };
  }

  size_t model_bin_requests(const std::string& tag) {
    size_t n = 0;
    for (const auto& r : server->requests())
      n += r.path.find(tag) != std::string::npos && r.path.find("/cdn/model.bin") != std::string::npos;
    return n;
  }
};

TEST_F(ModelRepair, AModelFromBeforeManifestsLoadsWithoutTheNetworkAndGetsOne) {
  // Sizes whose model no other test here loads: the model cache lasts as long as the process.
  copy_served_model("large-v3");
  Outcome out = prepare("large-v3", "http://127.0.0.1:1", strict_loader());
  EXPECT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.ready_calls, 1);
  EXPECT_TRUE(out.toasts.empty());  // no download
  std::optional<Manifest> manifest = read_manifest(models / "large-v3");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files["model.bin"].size, fs::file_size(server->root() / "model.bin"));
}

TEST_F(ModelRepair, AModelThatFailsToLoadIsSetAsideAndFetchedOnce) {
  place_garbled_model("large-v3-turbo");
  const std::string tag = test_support::unique_tag();
  Outcome out = prepare("large-v3-turbo", server->base(tag), strict_loader());
  EXPECT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.ready_calls, 1);
  EXPECT_EQ(model_bin_requests(tag), 1u);
  ASSERT_EQ(out.toasts.size(), 1u);
  EXPECT_EQ(out.toasts[0][0], "Nalfor is downloading its speech model");
  EXPECT_EQ(out.statuses.back(), "Nalfor - Idle");
  EXPECT_EQ(check_model_contents("large-v3-turbo", models), ModelContents::Intact);
  EXPECT_FALSE(fs::exists(models / "large-v3-turbo.damaged"));
}

TEST_F(ModelRepair, AModelThatWontLoadFromFreshFilesIsReportedAndNotFetchedOverAndOver) {
  place_garbled_model("medium.en");
  const std::string tag = test_support::unique_tag();
  int loads = 0;
  auto refuse_all = [&](const ModelRequest& request) -> ModelPtr {
    ++loads;
    throw std::runtime_error("Unable to load model '" + request.name + "': out of memory");
  };
  const std::string notice =
      "The speech model medium.en can't be loaded, though its files are as downloaded. The log file (nalfor.log) "
      "says why.";
  Outcome first = prepare("medium.en", server->base(tag), refuse_all);
  ASSERT_TRUE(first.error);
  EXPECT_NE(first.error->find("out of memory"), std::string::npos) << *first.error;
  const int loads_first = loads;
  EXPECT_EQ(model_bin_requests(tag), 1u);
  ASSERT_EQ(first.toasts.size(), 2u);
  EXPECT_EQ(first.toasts[1],
            (std::vector<std::string>{"Nalfor could not prepare its speech model", notice, "critical"}));
  EXPECT_EQ(first.statuses.back(), "Nalfor - Speech model unavailable");

  // The next try (the next press of the shortcut, or a restart) checks the
  // files against their checksums and doesn't fetch them a third time.
  Outcome second = prepare("medium.en", server->base(tag), refuse_all);
  EXPECT_EQ(loads, loads_first + loads_first / 2);  // one load (of each compute type), not two
  EXPECT_EQ(model_bin_requests(tag), 1u);
  ASSERT_EQ(second.toasts.size(), 1u);
  EXPECT_EQ(second.toasts[0][1], notice);
}

TEST_F(ModelRepair, EachFailureHasANoticeThatSaysWhatToDo) {
  struct Case {
    const char* what;
    std::string base_url;
    std::string notice;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:1", "Check your internet connection and restart Nalfor."},
      {"a captive portal", server->base("html," + test_support::unique_tag()),
       "Check your internet connection and restart Nalfor."},
      {"refused", server->base("403," + test_support::unique_tag()),
       "The model server refused the download (HTTP 403). Restart Nalfor to try again later."},
      {"not there", server->base("404," + test_support::unique_tag()),
       "The model server refused the download (HTTP 404). Restart Nalfor to try again later."},
      {"busy, and no second attempt allowed", server->base("503once," + test_support::unique_tag()),
       "The model server refused the download (HTTP 503). Restart Nalfor to try again later."},
      {"damaged on the way", server->base("badhash," + test_support::unique_tag()),
       "The speech model arrived damaged. Restart Nalfor to download it again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(models);
    Outcome out = prepare("tiny.en", c.base_url,
                          [](const ModelRequest&) -> ModelPtr { throw std::runtime_error("not loaded in this test"); });
    ASSERT_FALSE(out.toasts.empty());
    EXPECT_EQ(out.toasts.back()[1], c.notice);
    EXPECT_EQ(out.toasts.back()[2], "critical");
  }
}

}  // namespace
}  // namespace nalfor::speech
