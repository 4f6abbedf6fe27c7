// What makes a downloaded model trustworthy: a manifest that later damage is
// measured against, a length known for every body, and resumes that only
// ever continue the version they began with.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hub_test.h"
#include "support/files.h"
#include "platform/environment.h"
#include "speech/model_download.h"
#include "speech/model_download_manifest.h"

namespace nalfor::speech {
namespace {
namespace fs = std::filesystem;

using test_support::read_file;

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class ModelIntegrity : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped()) return;
    dir = models / "tiny";
    fs::create_directories(dir);
  }

  DownloadOptions options(const std::string& modes, const std::string& tag = test_support::unique_tag()) {
    DownloadOptions o;
    o.base_url = server->base(modes.empty() ? tag : modes + "," + tag);
    o.attempts = 1;
    o.pause = [](int) {};
    return o;
  }
  // The served copies of the files, as a finished download would leave them (no manifest).
  void copy_served(std::initializer_list<const char*> files) {
    for (const char* file : files)
      fs::copy_file(server->root() / file, dir / file, fs::copy_options::overwrite_existing);
  }
  void expect_served(const std::string& file) {
    EXPECT_EQ(read_file(dir / file), read_file(server->root() / file)) << file;
  }

  fs::path dir;
};

TEST_F(ModelIntegrity, DamageAgainstTheManifestMakesTheModelAbsentAndADownloadMendsIt) {
  download_model("tiny", models, options(""));
  std::optional<Manifest> manifest = read_manifest(dir);
  ASSERT_TRUE(manifest);
  for (const char* file : {"config.json", "model.bin", "vocabulary.txt", "tokenizer.json"}) {
    ASSERT_TRUE(manifest->files.count(file)) << file;
    EXPECT_EQ(manifest->files[file].size, fs::file_size(server->root() / file)) << file;
    EXPECT_EQ(manifest->files[file].sha256, file_sha256(server->root() / file)) << file;
  }
  EXPECT_EQ(check_model_contents("tiny", models), ModelContents::Intact);

  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"model.bin cut short", [&] { fs::resize_file(dir / "model.bin", 1000); }},
      {"a byte more in config.json", [&] { std::ofstream(dir / "config.json", std::ios::app) << ' '; }},
      {"vocabulary.txt emptied", [&] { spit(dir / "vocabulary.txt", ""); }},
      {"a manifest that is no JSON", [&] { spit(dir / "manifest.json", "{\"files\": "); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    damage.apply();
    EXPECT_FALSE(is_present("tiny", models));
    download_model("tiny", models, options(""));
    EXPECT_TRUE(is_present("tiny", models));
    for (const char* file : {"config.json", "model.bin", "vocabulary.txt", "tokenizer.json"}) expect_served(file);
    EXPECT_FALSE(fs::exists(models / "tiny.damaged"));  // cleared once the model is whole again
  }

  // A changed byte keeps every size: only the checksums, read when a load fails, tell.
  std::string bytes = read_file(dir / "model.bin");
  bytes[bytes.size() / 2] ^= 0x55;
  spit(dir / "model.bin", bytes);
  EXPECT_TRUE(is_present("tiny", models));
  EXPECT_EQ(check_model_contents("tiny", models), ModelContents::Damaged);
}

TEST_F(ModelIntegrity, AModelFromBeforeManifestsIsTakenAsItIsUntilItLoadsThenRecorded) {
  copy_served({"config.json", "model.bin", "vocabulary.txt"});
  EXPECT_TRUE(is_present("tiny", models));
  EXPECT_EQ(check_model_contents("tiny", models), ModelContents::Unknown);

  EXPECT_TRUE(record_loaded_model("tiny", models));
  EXPECT_FALSE(record_loaded_model("tiny", models));  // once
  std::optional<Manifest> manifest = read_manifest(dir);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->files["model.bin"].size, fs::file_size(dir / "model.bin"));
  EXPECT_FALSE(manifest->files["model.bin"].sha256);  // nobody vouched for these bytes
  EXPECT_EQ(check_model_contents("tiny", models), ModelContents::Unknown);

  fs::resize_file(dir / "model.bin", 10);
  EXPECT_FALSE(is_present("tiny", models));
}

TEST_F(ModelIntegrity, ABodyWithoutALengthIsTakenOnlyWithAnAnnouncedChecksum) {
  struct Case {
    const char* modes;
    bool small_files_there;
    const char* failure;  // nullptr: the download completes
  };
  const Case cases[] = {
      // The small files: no length and no checksum anywhere.
      {"nolength", false, "the server did not say how long config.json is"},
      // The hub's redirect announces model.bin's size (and checksum): as from the real hub.
      {"nolength", true, nullptr},
      // Only the checksum announced: it has to match.
      {"nolength,nosize", true, nullptr},
      {"nolength,nosize,badhash", true, "SHA-256"},
      // Neither: nothing says the body is whole.
      {"nolength,nohash", true, "the server did not say how long model.bin is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.small_files_there) copy_served({"config.json", "vocabulary.txt", "tokenizer.json"});
    std::string error;
    try {
      download_model("tiny", models, options(c.modes));
    } catch (const DownloadError& e) {
      error = e.what();
    }
    if (c.failure) {
      EXPECT_NE(error.find(c.failure), std::string::npos) << error;
      EXPECT_FALSE(is_present("tiny", models));
      // Nothing of the refused file is kept, not even a .part.
      for (const char* file : {"model.bin", "model.bin.part", "config.json.part"})
        EXPECT_FALSE(fs::exists(dir / file)) << file;
      if (!c.small_files_there) {
        EXPECT_FALSE(fs::exists(dir / "config.json"));
      }
    } else {
      EXPECT_EQ(error, "");
      expect_served("model.bin");
    }
  }
}

TEST_F(ModelIntegrity, AResumeAsksForTheVersionItBegan) {
  const std::string tag = test_support::unique_tag();
  EXPECT_THROW(download_model("tiny", models, options("droponce", tag)), DownloadError);
  const fs::path validator = dir / "config.json.part.validator";
  ASSERT_TRUE(fs::exists(dir / "config.json.part"));
  std::string etag = read_file(validator);
  ASSERT_FALSE(etag.empty());
  etag.pop_back();  // the line end

  DownloadOptions again = options("droponce", tag);
  again.attempts = 3;
  download_model("tiny", models, again);
  expect_served("config.json");
  expect_served("model.bin");
  EXPECT_FALSE(fs::exists(validator));
  bool resumed = false;
  for (const auto& r : server->requests()) {
    if (r.path.find(tag) == std::string::npos || r.path.find("config.json") == std::string::npos) continue;
    if (!r.range.empty()) {
      EXPECT_EQ(r.if_range, etag);
      resumed = true;
    }
  }
  EXPECT_TRUE(resumed);
}

TEST_F(ModelIntegrity, APartOfAnotherVersionStartsOverInsteadOfBeingSpliced) {
  // No checksum announced: without If-Range the server would continue the old
  // bytes with the new ones, and nothing would notice.
  copy_served({"config.json", "vocabulary.txt", "tokenizer.json"});
  spit(dir / "model.bin.part", std::string(1000, 'x'));
  spit(dir / "model.bin.part.validator", "\"an-older-version\"\n");
  const std::string tag = test_support::unique_tag();
  download_model("tiny", models, options("nohash", tag));
  expect_served("model.bin");
  bool asked = false;
  for (const auto& r : server->requests()) {
    if (r.path.find(tag) != std::string::npos && r.path.find("/cdn/model.bin") != std::string::npos) {
      EXPECT_EQ(r.range, "bytes=1000-");
      EXPECT_EQ(r.if_range, "\"an-older-version\"");
      asked = true;
    }
  }
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace nalfor::speech
