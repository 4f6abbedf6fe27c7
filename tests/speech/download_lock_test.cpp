// Two processes preparing the same model (the tray and nalfor-transcribe share
// the models folder): the second waits for the first and then finds the model
// complete, fetching nothing itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/child_process.h"
#include "support/loopback_hub.h"
#include "support/scratch_dir.h"
#include "platform/environment.h"
#include "speech/model_download.h"

namespace nalfor::speech {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// In the copy of this program that downloads first: "<models folder>\n<base address>".
constexpr const char* FIRST_ENV = "NALFOR_TEST_FIRST_DOWNLOADER";

TEST(DownloadLock, FirstDownloader) {
  auto job = platform::get_env(FIRST_ENV);
  if (!job) GTEST_SKIP() << "runs as the first downloader of DownloadLock.TheSecondProcessWaitsAndFindsTheModel";
  auto cut = job->find('\n');
  DownloadOptions options;
  options.base_url = job->substr(cut + 1);
  options.attempts = 1;
  download_model("tiny", platform::path_from_utf8(job->substr(0, cut)), options);
}

TEST(DownloadLock, TheSecondProcessWaitsAndFindsTheModel) {
  auto* server = test_support::LoopbackHub::get();
  if (!server) GTEST_SKIP() << "the loopback model server can't run here";
  const test_support::ScratchDir scratch("lock");
  const fs::path models = scratch / "models";
  const std::string first_tag = test_support::unique_tag(), second_tag = test_support::unique_tag();

  // The first process holds model.bin's body back until the gate opens.
  test_support::ChildOptions child;
  child.output = test_support::ChildOptions::Output::inherit;
  child.environment = {{FIRST_ENV, platform::path_to_utf8(models) + "\n" + server->base("gate," + first_tag)}};
  test_support::ChildProcess first(platform::executable_path(), {"--gtest_filter=DownloadLock.FirstDownloader"}, child);
  auto first_asked_for_the_model = [&] {
    for (const auto& r : server->requests())
      if (r.path.find(first_tag) != std::string::npos && r.path.find("/cdn/model.bin") != std::string::npos)
        return true;
    return false;
  };
  for (int i = 0; i < 3000 && !first_asked_for_the_model(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(first_asked_for_the_model());

  // Now the second, in this process; it says that it waits.
  std::promise<void> waiting;
  DownloadOptions options;
  options.base_url = server->base(second_tag);
  options.attempts = 1;
  options.waiting = [&] { waiting.set_value(); };
  auto second = std::async(std::launch::async, [&] { return download_model("tiny", models, options); });
  EXPECT_EQ(waiting.get_future().wait_for(60s), std::future_status::ready);

  server->open_gate(first_tag);
  EXPECT_EQ(first.wait(std::chrono::minutes(5)).exit_code, 0);
  EXPECT_EQ(second.get(), models / "tiny");
  EXPECT_TRUE(is_present("tiny", models));
  for (const auto& r : server->requests()) EXPECT_EQ(r.path.find(second_tag), std::string::npos) << r.path;
}

}  // namespace
}  // namespace nalfor::speech
