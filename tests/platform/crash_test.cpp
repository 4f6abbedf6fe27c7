/*
 * Checks that exception types get readable names and a call chain has several entries.
 */
#include "platform/crash.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Crash, TypeNamesAreReadableAndTheChainIsKnown) {
  EXPECT_EQ(nalfor::platform::type_name(typeid(std::runtime_error)), "std::runtime_error");
  EXPECT_GE(nalfor::platform::call_chain().size(), 2u);
}
