// The whole road of a first start: the model comes from the (loopback) hub,
// the real engine loads it, and a recording goes through it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "audio/wav.h"
#include "support/loopback_hub.h"
#include "support/scratch_dir.h"
#include "platform/environment.h"
#include "speech/model_manager.h"
#include "speech/transcriber.h"

namespace nalfor::speech {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EngineDownload, FirstStartDownloadsLoadsAndTranscribes) {
  auto* server = test_support::LoopbackHub::get();
  if (!server) GTEST_SKIP() << "the loopback model server can't run here";
  const test_support::ScratchDir scratch("e2e");
  fs::path models = scratch / "models";

  std::promise<void> done;
  std::vector<std::string> statuses;
  std::mutex mutex;
  ModelManager::Services services;
  services.models_dir = models;
  services.download_options.base_url = server->base("gen," + test_support::unique_tag());
  services.download_options.pause = [](int) {};
  // No other test in this program loads "small.en"; the served files are a small generated model.
  ModelManager manager(
      [](std::string_view key) -> std::optional<nlohmann::ordered_json> {
        if (key == "model") return "small.en";
        if (key == "threads") return 2;
        return std::nullopt;
      },
      [&](const std::string& s) {
        std::lock_guard lock(mutex);
        statuses.push_back(s);
        if (s == "Nalfor - Speech model unavailable") done.set_value();
      },
      {}, [&] { done.set_value(); }, services);
  manager.start();
  ASSERT_EQ(done.get_future().wait_for(120s), std::future_status::ready);
  ASSERT_TRUE(manager.ready()) << manager.error().value_or("");
  EXPECT_TRUE(is_present("small.en", models));
  EXPECT_TRUE(fs::exists(models / "small.en" / "vocabulary.json"));
  EXPECT_TRUE(is_model_loaded("small.en"));

  // A second of a quiet tone, through the cached model.
  std::vector<std::int16_t> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::int16_t(3000.0 * std::sin(double(i) * 0.15));
  fs::path wav = models / "tone.wav";
  auto bytes = audio::encode_mono16(16000, pcm);
  std::ofstream(wav, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  std::string text;
  EXPECT_NO_THROW(text = transcribe(wav, "en", 2, "small.en"));
  EXPECT_EQ(text, clean_text(text));
}

}  // namespace
}  // namespace nalfor::speech
