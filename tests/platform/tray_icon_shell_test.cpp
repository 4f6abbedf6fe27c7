// The tray stand-in: menus are built and actions run on the icon's own thread,
// as with the real icon, so that tests of the application meet the same threads.
#include "platform/standin/tray_icon_standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nalfor::platform {
namespace {

struct TrayFixture : ::testing::Test {
  std::atomic<int> builds{0};
  std::atomic<std::thread::id> build_thread;
  std::vector<std::string> ran;
  std::thread::id action_thread;
  // Read afresh at each build, so a change shows in the next menu built and not in rows already
  // returned.
  bool recording_enabled = true;

  // The callback holds this, so the fixture must outlive the tray. It does, as each tray is a
  // local of its test body.
  MenuCallback menu() {
    return [this] {
      ++builds;
      build_thread = std::this_thread::get_id();
      std::vector<MenuItem> items;
      MenuItem status;
      // A label given as a function instead of fixed text; the test expects the row to show what
      // it returns.
      status.text_fn = [] { return std::string("Nalfor - Idle"); };
      status.enabled = false;
      items.push_back(status);
      items.push_back(MenuItem::make_separator());
      MenuItem record;
      record.text = "Start / Stop Recording";
      record.is_default = true;
      record.enabled = recording_enabled;
      record.action = [this] {
        action_thread = std::this_thread::get_id();
        ran.push_back("record");
      };
      items.push_back(record);
      MenuItem sub;
      sub.text = "Microphone";
      sub.submenu = [this] {
        MenuItem mic;
        mic.text = "System default";
        mic.radio = true;
        mic.checked = [] { return true; };
        mic.action = [this] { ran.push_back("mic"); };
        return std::vector<MenuItem>{mic};
      };
      items.push_back(sub);
      return items;
    };
  }
};

TEST_F(TrayFixture, MenuIsBuiltOnTheIconThreadEachTimeItIsShown) {
  TrayIconStandin tray("nalfor", {}, "Nalfor", menu());
  tray.run_detached();
  ASSERT_TRUE(tray.running());
  const auto rows = tray.menu();
  // The callback ran on another thread than the one that asked, although menu() hands the rows
  // back to the caller.
  EXPECT_NE(build_thread, std::this_thread::get_id());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].text, "Nalfor - Idle");
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_TRUE(rows[1].separator);
  EXPECT_TRUE(rows[2].is_default);
  ASSERT_EQ(rows[3].submenu.size(), 1u);
  EXPECT_TRUE(rows[3].submenu[0].checked);
  EXPECT_TRUE(rows[3].submenu[0].radio);
  tray.menu();
  // Two menu() calls make two builds; a menu kept from the first call would leave this at 1.
  EXPECT_EQ(builds, 2);
}

TEST_F(TrayFixture, ClicksRunActionsOnTheIconThread) {
  TrayIconStandin tray("nalfor", {}, "Nalfor", menu());
  tray.run_detached();
  // The path names rows by label from the top menu down, so this goes into the submenu and runs
  // its row.
  EXPECT_TRUE(tray.click({"Microphone", "System default"}));
  EXPECT_TRUE(tray.click_icon());
  EXPECT_NE(action_thread, std::this_thread::get_id());
  EXPECT_FALSE(tray.click({"Nalfor - Idle"}));  // disabled, no action
  EXPECT_FALSE(tray.click({"Microphone"}));     // opens a submenu only
  EXPECT_FALSE(tray.click({"No such row"}));
  // Just the two accepted clicks left a trace, in the order they were made. The plain vector can
  // be read here because the clicks have already returned.
  EXPECT_EQ(ran, (std::vector<std::string>{"mic", "record"}));

  recording_enabled = false;
  // The default row is now disabled, and a click on the icon obeys that just as a click on the row
  // does.
  EXPECT_FALSE(tray.click_icon());
  EXPECT_FALSE(tray.click({"Start / Stop Recording"}));
}

TEST_F(TrayFixture, BalloonsShowOnlyWhileTheIconRuns) {
  TrayIconStandin tray("nalfor", {}, "Nalfor", menu());
  EXPECT_FALSE(tray.notify("Nalfor", "early"));
  tray.run_detached();
  EXPECT_TRUE(tray.notify("Nalfor heard nothing", "Try again."));
  tray.refuse_balloons = true;
  EXPECT_FALSE(tray.notify("Nalfor", "refused"));
  tray.refuse_balloons = false;
  tray.set_title("Nalfor - Recording...");
  tray.update_menu();
  tray.stop();
  // A second stop must do no harm.
  tray.stop();
  EXPECT_FALSE(tray.running());
  EXPECT_FALSE(tray.notify("Nalfor", "late"));
  // Of the four notify calls (early, accepted, refused, late) only the accepted one is kept.
  ASSERT_EQ(tray.balloons().size(), 1u);
  EXPECT_EQ(tray.balloons()[0].title, "Nalfor heard nothing");
  EXPECT_EQ(tray.balloons()[0].message, "Try again.");
  EXPECT_EQ(tray.title(), "Nalfor - Recording...");
  EXPECT_EQ(tray.menu_updates(), 1);
  // After the stop the menu is still readable, on the caller's thread.
  EXPECT_EQ(tray.menu().size(), 4u);
}

// Twenty rounds of twenty menu() calls let the stop fall at different points of a call. A call
// left waiting for the ended icon thread would keep join() from returning, and the test would
// hang.
TEST_F(TrayFixture, StoppingWhileAnotherThreadClicksNeverHangs) {
  for (int round = 0; round < 20; ++round) {
    TrayIconStandin tray("nalfor", {}, "Nalfor", menu());
    tray.run_detached();
    std::thread clicker([&] {
      for (int i = 0; i < 20; ++i) tray.menu();
    });
    tray.stop();
    // The thread uses the tray by reference, so it must end before the tray leaves its scope.
    clicker.join();
  }
}

}  // namespace
}  // namespace nalfor::platform
