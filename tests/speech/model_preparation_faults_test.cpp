// The models folder that cannot take the model: full, or read-only. The
// preparation ends with its status and critical notification, leaves nothing
// that passes for a model, and a later start completes once there is room.
#include <gtest/gtest.h>

#include <mutex>

#include "support/loopback_hub.h"
#include "support/scratch_dir.h"
#include "platform/environment.h"
#include "speech/model_manager.h"

#include <cstdlib>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace nalfor::speech {
namespace {
namespace fs = std::filesystem;

class NullModel : public whisper::Model {
 public:
  whisper::Transcription transcribe(std::span<const float>, const whisper::DecodeOptions&,
                                    const std::function<void(const whisper::Segment&)>&) override {
    return {};
  }
  bool is_multilingual() const override { return true; }
};

struct Outcome {
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<std::string> urgencies;
  std::vector<std::string> messages;
  int ready_calls = 0;
};

#ifndef _WIN32
// One preparation of "small.en" in models_dir, run on this thread.
std::optional<std::string> prepare(const fs::path& models_dir, const std::string& base_url, Outcome& out,
                                   bool* ready = nullptr) {
  ModelManager::Services services;
  services.models_dir = models_dir;
  services.download_options.base_url = base_url;
  services.download_options.attempts = 1;
  services.download_options.pause = [](int) {};
  services.factory = [](const ModelRequest&) { return std::make_shared<NullModel>(); };
  ModelManager manager(
      [](std::string_view key) -> std::optional<nlohmann::ordered_json> {
        if (key == "model") return "small.en";
        return std::nullopt;
      },
      [&out](const std::string& text) {
        std::lock_guard lock(out.mutex);
        out.statuses.push_back(text);
      },
      [&out](const std::string&, const std::string& message, nalfor::platform::Urgency urgency) {
        std::lock_guard lock(out.mutex);
        out.urgencies.emplace_back(nalfor::platform::urgency_name(urgency));
        out.messages.push_back(message);
      },
      [&out] {
        std::lock_guard lock(out.mutex);
        ++out.ready_calls;
      },
      services);
  manager.prepare_on_this_thread();
  if (ready) *ready = manager.ready();
  return manager.error();
}

#endif

class ModelPreparationFaults : public ::testing::Test {
 protected:
  void SetUp() override { models = scratch.path(); }
  void TearDown() override {
    // A folder made read-only is writable again, so that it can be removed.
    std::error_code ec;
    fs::permissions(models, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  test_support::ScratchDir scratch{"prep-faults"};
  fs::path models;
};

TEST_F(ModelPreparationFaults, AFullDiskFailsThePreparationAndALaterStartResumes) {
#ifdef _WIN32
  GTEST_SKIP() << "a file size limit needs POSIX resource limits";
#else
  test_support::LoopbackHub* server = test_support::LoopbackHub::get();
  if (!server) GTEST_SKIP() << "the loopback model server can't run here";
  const std::string base = server->base(test_support::unique_tag());
  {
    // No file of this process may grow past 100 KB: the small files fit, model.bin (300 KB) does not.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 100 * 1024;
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Outcome out;
    bool ready = true;
    std::optional<std::string> error = prepare(models, base, out, &ready);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_TRUE(error);
    EXPECT_NE(error->find("disk full"), std::string::npos) << *error;
    EXPECT_FALSE(ready);
    EXPECT_EQ(out.statuses.back(), "Nalfor - Speech model unavailable");
    EXPECT_EQ(out.urgencies, (std::vector<std::string>{"normal", "critical"}));
    EXPECT_EQ(out.messages.back(), "The disk is full. Free about 485 MB and restart Nalfor.");
    EXPECT_EQ(out.ready_calls, 0);
    EXPECT_FALSE(is_present("small.en", models));
    EXPECT_FALSE(fs::exists(models / "small.en" / "model.bin"));
  }
  {
    // Room again: the next start of the program finishes the download and loads.
    Outcome out;
    bool ready = false;
    std::optional<std::string> error = prepare(models, base, out, &ready);
    EXPECT_FALSE(error) << *error;
    EXPECT_TRUE(ready);
    EXPECT_EQ(out.statuses.back(), "Nalfor - Idle");
    EXPECT_EQ(out.ready_calls, 1);
    EXPECT_TRUE(is_present("small.en", models));
    EXPECT_EQ(fs::file_size(models / "small.en" / "model.bin"), fs::file_size(server->root() / "model.bin"));
  }
#endif
}

#ifndef _WIN32
// The check of a read-only models folder, with the test's own expectations.
void expect_read_only_folder_fails(const fs::path& models) {
  Outcome out;
  bool ready = true;
  // Nothing needs the network: the folder for the model can't even be made.
  std::optional<std::string> error = prepare(models, "http://127.0.0.1:1", out, &ready);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("could not create"), std::string::npos) << *error;
  EXPECT_FALSE(ready);
  EXPECT_EQ(out.ready_calls, 0);
  EXPECT_EQ(out.statuses.back(), "Nalfor - Speech model unavailable");
  EXPECT_EQ(out.urgencies, (std::vector<std::string>{"normal", "critical"}));
  EXPECT_EQ(out.messages.back(), "Nalfor can't write to its models folder " + platform::path_to_utf8(models) +
                                     ". Check the folder's permissions and restart Nalfor.");
  EXPECT_FALSE(fs::exists(models / "small.en"));
}

constexpr const char* READ_ONLY_CHILD_ENV = "NALFOR_TEST_READ_ONLY_MODELS";
#endif

TEST_F(ModelPreparationFaults, AReadOnlyModelsFolderFailsThePreparationWithItsNotice) {
#ifdef _WIN32
  GTEST_SKIP() << "folder permissions are POSIX ones here";
#else
  if (auto folder = platform::get_env(READ_ONLY_CHILD_ENV)) {
    // This copy runs in a user namespace of its own, where root's rights don't reach.
    expect_read_only_folder_fails(platform::path_from_utf8(*folder));
    return;
  }
  fs::permissions(models, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  if (geteuid() != 0) {
    expect_read_only_folder_fails(models);
    return;
  }
  // Root writes anywhere: run this test again as nobody, in a user namespace.
  if (std::system("unshare --user true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "root, and no user namespaces to drop its rights";
  platform::set_env(READ_ONLY_CHILD_ENV, platform::path_to_utf8(models));
  const std::string command =
      "unshare --user '" + platform::path_to_utf8(platform::executable_path()) +
      "' --gtest_filter=ModelPreparationFaults.AReadOnlyModelsFolderFailsThePreparationWithItsNotice";
  int status = std::system(command.c_str());
  platform::set_env(READ_ONLY_CHILD_ENV, std::nullopt);
  EXPECT_EQ(status, 0) << "the copy in the user namespace failed (its output is above)";
#endif
}

}  // namespace
}  // namespace nalfor::speech
