#include "core/single_instance.h"

#include <gtest/gtest.h>

#include "platform/standin/single_instance_standin.h"

using nalfor::platform::MutexSessionStandin;
using nalfor::platform::NamedMutexApiStandin;
namespace core = nalfor::core;

TEST(SingleInstance, FirstProcessHoldsTheLockAndASecondIsTurnedAway) {
  auto session = std::make_shared<MutexSessionStandin>();
  NamedMutexApiStandin first(session), second(session);
  const std::string name(core::MUTEX_NAME);
  EXPECT_TRUE(core::acquire_single_instance(first));
  EXPECT_EQ(session->open_handles(name), 1u);
  EXPECT_FALSE(core::acquire_single_instance(second));
  EXPECT_EQ(session->open_handles(name), 1u);  // the second closed its handle again
  EXPECT_FALSE(core::acquire_single_instance(second));
  EXPECT_EQ(session->open_handles(name), 1u);  // the first keeps its handle
}

TEST(SingleInstance, MutexThatCannotBeMadeLetsTheProcessRunAlone) {
  auto session = std::make_shared<MutexSessionStandin>();
  NamedMutexApiStandin api(session);
  // Without a mutex nothing shows whether another instance runs, so the answer is to go ahead,
  // with no handle left open.
  session->fail_next_create = true;
  EXPECT_TRUE(core::acquire_single_instance(api));
  EXPECT_EQ(session->open_handles(std::string(core::MUTEX_NAME)), 0u);
}

// The system's own mutex: a second handle in the same session sees it exist.
TEST(SingleInstance, SystemMutexReportsThatItExisted) {
  auto first = nalfor::platform::make_system_named_mutex_api();
  auto second = nalfor::platform::make_system_named_mutex_api();
  const std::string name = "Local\\NalforTestMutex" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto held = first->create_mutex(name);
  ASSERT_NE(held.handle, 0u);
  EXPECT_FALSE(held.existed);
  auto other = second->create_mutex(name);
  ASSERT_NE(other.handle, 0u);
  EXPECT_TRUE(other.existed);
  second->close_handle(other.handle);
  first->close_handle(held.handle);
  // Windows removes a named mutex when its last handle closes, so the name counts as new only
  // because both handles were closed first.
  auto again = second->create_mutex(name);
  EXPECT_FALSE(again.existed);
  second->close_handle(again.handle);
}
