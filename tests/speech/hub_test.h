#pragma once
// The fixture of the tests that fetch models from the loopback hub: the hub,
// and a models folder of each test's own. Skipped where no hub can run.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/loopback_hub.h"
#include "support/scratch_dir.h"

namespace nalfor::speech {

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = test_support::LoopbackHub::get();
    if (!server) GTEST_SKIP() << "the loopback model server can't run here";
  }

  test_support::LoopbackHub* server = nullptr;
  test_support::ScratchDir scratch{"models"};
  std::filesystem::path models = scratch.path();
};

}  // namespace nalfor::speech
