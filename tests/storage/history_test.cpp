/*
 * Exercises the history file through add, load, parse and clear, with a scratch folder for each
 * test. Adding reads the existing list, puts the trimmed text in front and writes at most 20
 * entries back, so the newest comes first both in memory and on disk. The tests also fix how
 * trouble is told apart: content that can't be used counts as an empty history and is replaced by
 * the next add, whereas a file that can't be opened makes the add throw and keeps its bytes.
 * Loading gives an empty list in both situations.
 */
#include "storage/history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/held_file.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
namespace storage = nalfor::storage;
using nalfor::test::golden;
using nalfor::test::HeldFile;
using nalfor::test_support::read_file;
using nalfor::test_support::ScratchDir;
using nalfor::test_support::write_file;

namespace {

// Keeps the order of the entries, so comparing the result checks the newest-first order as well as
// the texts.
std::vector<std::string> texts(const std::vector<storage::HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(storage::history_entry_text(entry));
  return out;
}

// Builds a file without going through add_to_history, which would cut it to the limit. For count 2
// the result is [{"ts": 1000, "text": "old 0"},{"ts": 1001, "text": "old 1"}].
std::string hand_made(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += R"({"ts": )" + std::to_string(1000 + i) + R"(, "text": "old )" + std::to_string(i) + "\"}";
  }
  return text + "]";
}

}  // namespace

TEST(History, WrittenFileMatchesTheGoldenFileByteForByte) {
  ScratchDir dir("history_golden");
  fs::path file = dir / "cfg" / "history.json";
  // The literal is split before its last letter because a hex escape takes in all hex digits that
  // follow: \xA9e would be read as one value. The cfg folder doesn't exist yet either, so this
  // first add has to create it.
  storage::add_to_history(
      "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
      "e",
      file, 1767225598);
  storage::add_to_history(
      "  \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 "
      "\xF0\x9F\x8E\x99 \n",
      file, 1767225599);
  // Whitespace is trimmed at both ends only: the leading tab and the final \r\n go, the line break
  // between the two lines stays.
  storage::add_to_history("\tPremi\xC3\xA8re ligne\nSecond line\r\n", file, 1767225600);
  EXPECT_EQ(read_file(file), read_file(golden("history.json")));
  EXPECT_EQ(texts(storage::load_history(file)),
            (std::vector<std::string>{"Premi\xC3\xA8re ligne\nSecond line",
                                      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82"
                                      "\xB9\xE3\x83\x88 \xF0\x9F\x8E\x99",
                                      "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                                      "e"}));
  EXPECT_EQ(storage::load_history(file)[0]["ts"], 1767225600);
}

TEST(History, BlankTextsChangeNothing) {
  ScratchDir dir("history_blank");
  fs::path file = dir / "history.json";
  // The last text is an ideographic space followed by a no-break space, so blankness has to be
  // judged by Unicode whitespace and not just by ASCII.
  for (const char* blank : {"", " ", " \t\r\n ", "\xE3\x80\x80\xC2\xA0"}) storage::add_to_history(blank, file);
  EXPECT_FALSE(fs::exists(file));
  storage::add_to_history("kept", file, 5);
  std::string before = read_file(file);
  storage::add_to_history("   ", file, 6);
  EXPECT_EQ(read_file(file), before);
}

TEST(History, TheTwentyFirstAddDropsTheOldest) {
  ScratchDir dir("history_21");
  fs::path file = dir / "history.json";
  for (int i = 1; i <= 21; ++i) storage::add_to_history("text " + std::to_string(i), file, i);
  std::vector<storage::HistoryEntry> entries = storage::load_history(file);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(storage::history_entry_text(entries.front()), "text 21");
  EXPECT_EQ(storage::history_entry_text(entries.back()), "text 2");
  // Parsing the raw bytes shows that the limit was applied when writing, and not merely by
  // load_history.
  EXPECT_EQ(storage::parse_history(read_file(file)).size(), 20u);
}

TEST(History, AHandMadeFileWithTwentyFiveEntries) {
  ScratchDir dir("history_25");
  fs::path file = dir / "history.json";
  write_file(file, hand_made(25));
  std::vector<storage::HistoryEntry> entries = storage::load_history(file);
  // Loading cuts an overlong file from the end, without sorting by timestamp: old 0 has the lowest
  // ts and still comes first.
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(storage::history_entry_text(entries.front()), "old 0");
  EXPECT_EQ(storage::history_entry_text(entries.back()), "old 19");

  storage::add_to_history("new", file, 99);
  std::vector<storage::HistoryEntry> all = storage::parse_history(read_file(file));
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(storage::history_entry_text(all[0]), "new");
  EXPECT_EQ(storage::history_entry_text(all[1]), "old 0");
  // The new entry takes one of the 20 places, so old 19, which was still visible to the load
  // above, is dropped together with old 20 to old 24.
  EXPECT_EQ(storage::history_entry_text(all[19]), "old 18");
  EXPECT_EQ(all[1]["ts"], 1000);  // old entries are kept as they were
}

TEST(History, ClearDeletesTheFileAndIsQuietWithoutOne) {
  ScratchDir dir("history_clear");
  fs::path file = dir / "history.json";
  EXPECT_NO_THROW(storage::clear_history(file));
  storage::add_to_history("something", file);
  storage::clear_history(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(storage::load_history(file).empty());

  fs::create_directory(file);  // a folder in the file's place can't be cleared or written
  EXPECT_THROW(storage::clear_history(file), fs::filesystem_error);
  EXPECT_THROW(storage::add_to_history("x", file), fs::filesystem_error);
  EXPECT_TRUE(storage::load_history(file).empty());
}

TEST(History, UnreadableFilesAreAnEmptyHistoryAndTheNextAddStartsAfresh) {
  ScratchDir dir("history_broken");
  fs::path file = dir / "history.json";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The binary case passes its length because the leading NUL would otherwise end the literal. The
  // deep case is 200000 unclosed brackets, which a parser recursing without a limit could not
  // survive. The huge case is well-formed JSON of a little over 17 MiB, refused for its size.
  const std::vector<Case> cases = {
      {"object", R"({"ts": 1, "text": "not a list"})"},
      {"string", R"("text")"},
      {"not JSON", "hello"},
      {"half-written", "[\r\n  {\r\n    \"ts\": 1,\r\n    \"te"},
      {"byte-order mark", "\xEF\xBB\xBF[]"},
      {"invalid UTF-8", "[{\"ts\": 1, \"text\": \"caf\xE9\"}]"},
      {"binary", std::string("\x00\xFF[\x01", 4)},
      {"deep", std::string(200000, '[')},
      {"huge", "[\"" + std::string(17u * 1024u * 1024u, 'x') + "\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.bytes);
    EXPECT_TRUE(storage::load_history(file).empty());
    storage::add_to_history("fresh", file, 7);
    EXPECT_EQ(texts(storage::parse_history(read_file(file))), std::vector<std::string>{"fresh"});
  }
}

TEST(History, ElementsOfAnyShapeArePassedOn) {
  ScratchDir dir("history_shapes");
  fs::path file = dir / "history.json";
  write_file(file, R"([{"text": "a"}, 3, {"ts": 2}, {"text": 5}, null])");
  std::vector<storage::HistoryEntry> entries = storage::load_history(file);
  ASSERT_EQ(entries.size(), 5u);
  // An element that is no object, or whose text is missing or no string, reads as an empty text
  // instead of failing the whole list.
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"a", "", "", "", ""}));
  storage::add_to_history("b", file, 9);
  EXPECT_EQ(storage::parse_history(read_file(file)).size(), 6u);
  // The add put "b" at index 0 and moved the object with "a" to 1, so the bare number 3 is now at
  // 2. Elements of unexpected shape are written back, not filtered out.
  EXPECT_EQ(storage::parse_history(read_file(file))[2], 3);
}

TEST(History, AFileThatCanNotBeReadIsNeitherEmptiedNorOverwritten) {
  ScratchDir dir("history_held");
  fs::path file = dir / "history.json";
  storage::add_to_history("first", file, 1);
  storage::add_to_history("second", file, 2);
  const std::string before = read_file(file);
  {
    // The hold ends with this block, so the read and the add after it find the file free again.
    HeldFile held(file);
    EXPECT_TRUE(storage::load_history(file).empty());  // a reader never fails
    // Treating the unreadable file as empty here would write a list holding only "third" over the
    // two older entries.
    EXPECT_THROW(storage::add_to_history("third", file, 3), fs::filesystem_error);
  }
  EXPECT_EQ(read_file(file), before);
  storage::add_to_history("third", file, 3);
  EXPECT_EQ(texts(storage::load_history(file)), (std::vector<std::string>{"third", "second", "first"}));
}

TEST(History, AnAddWaitsForAFileHeldForAMoment) {
  ScratchDir dir("history_moment");
  fs::path file = dir / "history.json";
  storage::add_to_history("first", file, 1);
  HeldFile held(file);
  // Lets go after 150 ms, while the add below is already trying; the add must keep retrying for
  // longer than that. The thread uses held by reference, so it is joined before held goes out of
  // scope.
  std::thread scanner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held.release();
  });
  EXPECT_NO_THROW(storage::add_to_history("second", file, 2));
  scanner.join();
  EXPECT_EQ(texts(storage::load_history(file)), (std::vector<std::string>{"second", "first"}));
}
