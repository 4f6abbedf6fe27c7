/*
 * Runs the model downloader against the loopback hub and compares what lands in the models folder
 * with the files the hub serves. Each download gets a base URL that names the server's
 * misbehaviour, such as a dropped connection or a wrong checksum, followed by a fresh tag. The
 * fixture's helpers check the resulting folder and search the server's request log by that tag.
 * The remaining tests need no server: they check which base addresses are accepted, how the
 * environment variable overrides the default, and which repository and files belong to a size
 * name.
 */
#include "speech/model_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hub_test.h"
#include "support/files.h"
#include "platform/environment.h"

namespace nalfor::speech {
namespace {
namespace fs = std::filesystem;

using test_support::read_file;

class ModelDownload : public HubTest {
 protected:
  DownloadOptions options(const std::string& modes, int attempts = 1) {
    DownloadOptions o;
    // The tag comes last, after a comma if there are modes: options("404") gives a URL ending in
    // /m/404,t40x1, and options("") one ending in /m/t40x1.
    o.base_url = server->base(modes.empty() ? test_support::unique_tag() : modes + "," + test_support::unique_tag());
    o.attempts = attempts;
    // An empty pause lets further attempts follow at once, so tests with retries don't sleep.
    o.pause = [](int) {};
    return o;
  }

  // Every file fetched is the served one, and the model is complete.
  void expect_same_as_served(const std::string& name) {
    EXPECT_TRUE(is_present(name, models));
    // Walks the files that are there, so a missing file has to be caught by the is_present check
    // above.
    for (const auto& entry : fs::directory_iterator(models / name)) {
      fs::path file = entry.path().filename();
      if (file == "manifest.json" || file == "download.lock") continue;  // the program's own
      EXPECT_EQ(read_file(entry.path()), read_file(server->root() / file)) << file;
    }
  }

  size_t requests_for(const std::string& tag) {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.path.find(tag) != std::string::npos;
    return n;
  }
};

TEST_F(ModelDownload, FetchesEveryFileAndThenFindsItWithoutTheNetwork) {
  EXPECT_FALSE(is_present("tiny", models));
  DownloadOptions o = options("");
  fs::path dir = download_model("tiny", models, o);

  EXPECT_EQ(dir, models / "tiny");
  expect_same_as_served("tiny");
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  EXPECT_TRUE(is_present("tiny", models));

  // Nothing is fetched again once the model is complete.
  std::string tag = o.base_url->substr(o.base_url->rfind(',') + 1);
  size_t before = requests_for(tag);
  download_model("tiny", models, o);
  ensure_model("tiny", models, o);
  EXPECT_EQ(requests_for(tag), before);
}

// This size needs vocabulary.json and preprocessor_config.json, and a vocabulary.txt must not
// appear beside them.
TEST_F(ModelDownload, LargeV3HasItsOwnFileSet) {
  download_model("large-v3", models, options(""));
  EXPECT_TRUE(fs::exists(models / "large-v3" / "vocabulary.json"));
  EXPECT_TRUE(fs::exists(models / "large-v3" / "preprocessor_config.json"));
  EXPECT_FALSE(fs::exists(models / "large-v3" / "vocabulary.txt"));
  expect_same_as_served("large-v3");
}

TEST_F(ModelDownload, AMirrorWithOtherFileFormsServes) {
  // Like a freshly converted model: vocabulary.json in place of vocabulary.txt, and no tokenizer.json.
  download_model("tiny", models, options("converted"));
  expect_same_as_served("tiny");
  EXPECT_TRUE(fs::exists(models / "tiny" / "vocabulary.json"));
  EXPECT_FALSE(fs::exists(models / "tiny" / "vocabulary.txt"));
  EXPECT_FALSE(fs::exists(models / "tiny" / "tokenizer.json"));
}

TEST_F(ModelDownload, BadResponsesNeverBecomeModelFiles) {
  struct Case {
    const char* mode;
    const char* message;
    bool part_kept;  // a broken transfer keeps its .part for a resume
  };
  const Case cases[] = {
      {"404", "HTTP 404", false},
      {"html", "web page", false},
      {"htmlbody", "web page", false},
      {"badhash", "SHA-256", false},
      {"truncate", "could not download config.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case starts from an empty folder, since a .part left by an earlier one would turn the
    // download into a resume.
    fs::remove_all(models);
    try {
      download_model("tiny", models, options(c.mode, 2));
      // ADD_FAILURE doesn't leave the test, so the folder is still examined when no exception
      // came.
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(is_present("tiny", models));
    fs::path dir = models / "tiny";
    // The first file that failed: config.json, or model.bin for the checksum.
    std::string failed = std::string(c.mode) == "badhash" ? "model.bin" : "config.json";
    EXPECT_FALSE(fs::exists(dir / failed));
    // Of these cases only truncate leaves a .part behind: its bytes are good as far as they go,
    // while an error page or a body with the wrong checksum is no start to continue from.
    EXPECT_EQ(fs::exists(dir / (failed + ".part")), c.part_kept);
  }
}

TEST_F(ModelDownload, ADroppedConnectionIsResumedWithARange) {
  // One attempt makes the drop reach the caller as an exception instead of being retried inside
  // the call.
  DownloadOptions o = options("droponce");
  EXPECT_THROW(download_model("tiny", models, o), DownloadError);
  fs::path part = models / "tiny" / "config.json.part";
  ASSERT_TRUE(fs::exists(part));
  // The size has to be read now, because the second run turns the .part into the finished file.
  auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);

  // The next run goes on from where the first stopped, for every file.
  DownloadOptions again = o;
  // The copy keeps the base URL and with it the tag, so both runs appear under one tag in the log.
  // Three attempts let this run get over further drops by itself.
  again.attempts = 3;
  download_model("tiny", models, again);
  expect_same_as_served("tiny");
  std::string tag = o.base_url->substr(o.base_url->rfind(',') + 1);
  // The range must begin at the first byte not yet on disk: with 500 bytes kept, the expected
  // header is "bytes=500-".
  bool resumed = false;
  for (const auto& r : server->requests())
    resumed |= r.path.find(tag) != std::string::npos && r.path.find("config.json") != std::string::npos &&
               r.range == "bytes=" + std::to_string(kept) + "-";
  EXPECT_TRUE(resumed);
}

TEST_F(ModelDownload, APartThatCannotBeContinuedIsReplaced) {
  fs::create_directories(models / "tiny");
  std::string served = read_file(server->root() / "model.bin");
  {
    // A server that ignores ranges sends the whole file again.
    std::ofstream(models / "tiny" / "model.bin.part", std::ios::binary) << served.substr(0, 1000);
    // Appending the full reply to the 1000 bytes already there would make the file 1000 bytes too
    // long, which the comparison with the served copy would show.
    download_model("tiny", models, options("norange"));
    expect_same_as_served("tiny");
  }
  fs::remove_all(models);
  fs::create_directories(models / "tiny");
  {
    // A .part longer than the file: the server answers 416 and the file starts over.
    std::ofstream(models / "tiny" / "model.bin.part", std::ios::binary) << served << "extra";
    download_model("tiny", models, options(""));
    expect_same_as_served("tiny");
  }
  fs::remove_all(models);
  fs::create_directories(models / "tiny");
  {
    // A .part with wrong bytes fails the checksum once, then the next run starts clean.
    std::ofstream(models / "tiny" / "model.bin.part", std::ios::binary) << std::string(1000, 'x');
    // The download goes on after the 1000 wrong bytes, so the length comes out right and the
    // checksum is what gives them away. With a single attempt that failure is thrown, and the bad
    // file must be gone before the next call.
    EXPECT_THROW(download_model("tiny", models, options("")), DownloadError);
    EXPECT_FALSE(fs::exists(models / "tiny" / "model.bin"));
    download_model("tiny", models, options(""));
    expect_same_as_served("tiny");
  }
}

TEST_F(ModelDownload, PresenceNeedsEveryFileAndNoPart) {
  download_model("base", models, options("nohash"));
  ASSERT_TRUE(is_present("base", models));
  // The rename takes the finished file away and leaves a .part in one step, as if the download had
  // not ended.
  fs::rename(models / "base" / "model.bin", models / "base" / "model.bin.part");
  EXPECT_FALSE(is_present("base", models));
  EXPECT_THROW(find_local("base", models), ModelNotFound);
  // An unknown size name is simply not present here, whereas repository_for throws for one.
  EXPECT_FALSE(is_present("no-such-size", models));
}

TEST(ModelDownloadAddress, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    const char* accepted;  // nullptr: refused
  };
  // Accepted addresses come back without their trailing slash but with their letter case kept.
  // Plain http passes for 127.x.x.x, localhost and [::1]. The host is judged as a whole, so
  // 127.0.0.1.example.org is refused although it begins like a loopback address. User names,
  // spaces and queries are refused even with https.
  const Case cases[] = {
      {"https://huggingface.co", "https://huggingface.co"},
      {"https://mirror.example.org/hub/", "https://mirror.example.org/hub"},
      {"HTTPS://Mirror.example.org", "HTTPS://Mirror.example.org"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.5.6.7/x", "http://127.5.6.7/x"},
      {"http://localhost:9/", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://example.org", nullptr},
      {"http://127.0.0.1.example.org", nullptr},
      {"http://10.0.0.1", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"file:///tmp/models", nullptr},
      {"https://user@example.org", nullptr},
      {"https://example.org/a b", nullptr},
      {"https://example.org/?q=1", nullptr},
      {"huggingface.co", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.accepted) {
      EXPECT_EQ(check_base_url(c.url), c.accepted);
    } else {
      EXPECT_THROW(check_base_url(c.url), DownloadError);
    }
  }
}

TEST(ModelDownloadAddress, EnvironmentVariableReplacesTheHub) {
  // The variable belongs to the whole process, so its value is kept and put back at the end for
  // the tests that follow.
  auto saved = platform::get_env(BASE_URL_ENV);
  platform::set_env(BASE_URL_ENV, std::nullopt);
  EXPECT_EQ(model_base_url(), "https://huggingface.co");
  platform::set_env(BASE_URL_ENV, "https://mirror.example.org/");
  EXPECT_EQ(model_base_url(), "https://mirror.example.org");
  platform::set_env(BASE_URL_ENV, "http://mirror.example.org");
  EXPECT_THROW(model_base_url(), DownloadError);
  platform::set_env(BASE_URL_ENV, saved);
}

TEST(ModelDownloadRepositories, SizeNamesMapToTheirRepositories) {
  EXPECT_EQ(repository_for("tiny.en").id, "Systran/faster-whisper-tiny.en");
  EXPECT_EQ(repository_for("large-v3-turbo").id, "mobiuslabsgmbh/faster-whisper-large-v3-turbo");
  for (const char* name : {"tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en", "large-v1",
                           "large-v2", "large-v3", "large-v3-turbo"}) {
    auto repo = repository_for(name);
    // Each entry of required is a list of interchangeable names. model.bin must stand alone in
    // exactly one entry, which means that no other file can take its place.
    EXPECT_EQ(std::count(repo.required.begin(), repo.required.end(), std::vector<std::string>{"model.bin"}), 1) << name;
    for (const auto& alternatives : repo.required)
      for (const auto& f : alternatives) EXPECT_TRUE(is_allowed_file(f)) << f;
    for (const auto& f : repo.optional) EXPECT_TRUE(is_allowed_file(f)) << f;
  }
  // A bare "large" is not taken as short for one of the versioned sizes.
  EXPECT_THROW(repository_for("large"), ModelNotFound);
  EXPECT_FALSE(is_allowed_file("README.md"));
  // The second name starts like a vocabulary file, but its slash would lead into another folder.
  EXPECT_FALSE(is_allowed_file("vocabulary.../x"));
}

}  // namespace
}  // namespace nalfor::speech
