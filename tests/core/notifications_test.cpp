/*
 * Checks that without a tray icon show_toast logs one line per notification, made of source, title
 * and message, with Nalfor as the source when none is given.
 */
#include "core/notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

using nalfor::testing::logged_lines;
using ::testing::ElementsAre;

TEST(Notifications, WithoutATrayIconTheLogCarriesTheNotification) {
  nalfor::core::set_tray_icon(nullptr);
  auto lines = logged_lines([] {
    nalfor::core::show_toast("Nalfor", "Ready", nalfor::platform::Urgency::critical);
    nalfor::core::show_toast("Title", "Message", nalfor::platform::Urgency::normal, "Other");
  });
  EXPECT_THAT(lines, ElementsAre("Nalfor: Nalfor - Ready", "Other: Title - Message"));
}
