// Servers that lie about sizes or never end an answer: the download fails with
// a reason, leaves no model file behind, and stops reading a body once it has
// gone past what it may be.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hub_test.h"
#include "platform/environment.h"
#include "speech/model_download.h"

namespace nalfor::speech {
namespace {
namespace fs = std::filesystem;

class DownloadFaults : public HubTest {
 protected:
  // Runs a download against the modes; returns the error's message ("" when it succeeded).
  std::string failure(const std::string& modes, const std::string& tag) {
    DownloadOptions o;
    o.base_url = server->base(modes + "," + tag);
    o.attempts = 2;
    o.pause = [](int) {};
    try {
      download_model("tiny", models, o);
    } catch (const DownloadError& e) {
      return e.what();
    }
    return "";
  }

  // The bytes the server sent in its endless answers for this tag, once it has noticed the client left.
  std::vector<long long> endless_bytes_sent(const std::string& tag) {
    for (int tries = 0; tries < 500; ++tries) {
      std::vector<long long> sent;
      bool pending = false;
      for (const auto& r : server->requests()) {
        bool redirect = r.path.find("/resolve/") != std::string::npos && r.path.find("model.bin") != std::string::npos;
        if (r.path.find(tag) == std::string::npos || redirect) continue;  // the hub's redirect has no body
        if (r.sent < 0) pending = true;
        sent.push_back(r.sent);
      }
      if (!pending) return sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the server still streams";
    return {};
  }
};

TEST_F(DownloadFaults, AnnouncedSizesThatDoNotMatchTheFileFail) {
  struct Case {
    const char* mode;
    const char* message;
  };
  const Case cases[] = {
      {"smallsize", "model.bin is larger than announced"},
      {"bigsize", "could not download model.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(models);
    std::string error = failure(c.mode, test_support::unique_tag());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_FALSE(is_present("tiny", models));
    EXPECT_FALSE(fs::exists(models / "tiny" / "model.bin"));
  }
  // A truthful server afterwards completes the model.
  EXPECT_EQ(failure("", test_support::unique_tag()), "");
  EXPECT_TRUE(is_present("tiny", models));
}

TEST_F(DownloadFaults, BusyServersAreWaitedForAndRefusalsAreFinal) {
  for (const char* busy : {"503once", "429once"}) {
    SCOPED_TRACE(busy);
    fs::remove_all(models);
    EXPECT_EQ(failure(busy, test_support::unique_tag()), "");
    EXPECT_TRUE(is_present("tiny", models));
  }
  fs::remove_all(models);
  const std::string tag = test_support::unique_tag();
  std::string error = failure("403", tag);
  EXPECT_NE(error.find("HTTP 403"), std::string::npos) << error;
  int asked = 0;
  for (const auto& r : server->requests()) asked += r.path.find(tag) != std::string::npos;
  EXPECT_EQ(asked, 1) << "a refusal is not asked again";
  EXPECT_FALSE(is_present("tiny", models));
}

TEST_F(DownloadFaults, AFailingOptionalTokenizerNeverFailsTheModel) {
  EXPECT_EQ(failure("tokenizer500", test_support::unique_tag()), "");
  EXPECT_TRUE(is_present("tiny", models));
  EXPECT_FALSE(fs::exists(models / "tiny" / "tokenizer.json"));
}

TEST_F(DownloadFaults, LeftoverPartsAreFinishedOrStartedOver) {
  std::ifstream in(server->root() / "model.bin", std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(whole.size(), 1000u);
  auto place_part = [&](std::size_t bytes) {
    fs::remove_all(models);
    fs::create_directories(models / "tiny");
    std::ofstream(models / "tiny" / "model.bin.part", std::ios::binary) << whole.substr(0, bytes);
  };
  auto model_bin = [&] {
    std::ifstream file(models / "tiny" / "model.bin", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
  };

  // A server that answers a resume with the wrong part: the .part is started over.
  place_part(whole.size() / 2);
  EXPECT_EQ(failure("badrange", test_support::unique_tag()), "");
  EXPECT_EQ(model_bin(), whole);

  // A .part that is already complete is checked and kept, not fetched again.
  place_part(whole.size());
  const std::string tag = test_support::unique_tag();
  EXPECT_EQ(failure("", tag), "");
  EXPECT_EQ(model_bin(), whole);
  for (const auto& r : server->requests()) {
    if (r.path.find(tag) != std::string::npos && r.path.find("/cdn/model.bin") != std::string::npos) {
      EXPECT_EQ(r.range, "bytes=" + std::to_string(whole.size()) + "-");
    }
  }
}

TEST_F(DownloadFaults, AnAnswerThatNeverEndsIsCutOffAndDiscarded) {
  constexpr long long MB = 1024 * 1024;
  {
    SCOPED_TRACE("config.json, no length announced anywhere: refused before its body is read");
    std::string tag = test_support::unique_tag();
    std::string error = failure("endless", tag);
    EXPECT_NE(error.find("the server did not say how long config.json is"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(models / "tiny" / "config.json"));
    EXPECT_FALSE(fs::exists(models / "tiny" / "config.json.part"));
    std::vector<long long> sent = endless_bytes_sent(tag);
    ASSERT_EQ(sent.size(), 1u);  // not retried
    // The limit for a small file, plus what the sockets' buffers hold.
    EXPECT_LT(sent[0], 64 * MB);
  }
  {
    SCOPED_TRACE("config.json, announced far larger than such a file can be");
    std::string tag = test_support::unique_tag();
    std::string error = failure("hugemeta", tag);
    EXPECT_NE(error.find("config.json is larger than such a file can be"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(models / "tiny" / "config.json.part"));
    std::vector<long long> sent = endless_bytes_sent(tag);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LT(sent[0], 64 * MB);
  }
  {
    SCOPED_TRACE("model.bin, its size announced by the hub");
    fs::create_directories(models / "tiny");
    for (const char* file : {"config.json", "vocabulary.txt", "tokenizer.json"})
      fs::copy_file(server->root() / file, models / "tiny" / file);
    std::string tag = test_support::unique_tag();
    std::string error = failure("endless", tag);
    EXPECT_NE(error.find("model.bin is larger than announced"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(models / "tiny" / "model.bin"));
    EXPECT_FALSE(fs::exists(models / "tiny" / "model.bin.part"));
    std::vector<long long> sent = endless_bytes_sent(tag);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LT(sent[0], 32 * MB);
  }
}

}  // namespace
}  // namespace nalfor::speech
