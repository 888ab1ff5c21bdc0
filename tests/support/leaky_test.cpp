// A test binary for isolation_test.cpp: its one test passes, but leaves a process running.
#include <gtest/gtest.h>

#include <string>

#include "core/process.hpp"

TEST(Leaky, PassesButLeavesAProcessRunning) {
  const auto sleeper =
      quillmar::Child::spawn({.path = "/bin/sleep", .args = {"3599"}, .env = {}, .cwd = {}, .output = -1});
  ASSERT_TRUE(sleeper) << sleeper.error();
}
