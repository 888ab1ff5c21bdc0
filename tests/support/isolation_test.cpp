// What the test entry (main.cpp) promises every test process: nothing a test starts outlives it,
// and what a test leaves running is named and fails the run. And the check that CI runs after
// the suites (scripts/leftovers).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/process.hpp"
#include "core/tool.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts `launch` with its standard output and error in `log`.
std::unique_ptr<Child> start(SpawnSpec launch, const fs::path& log) {
  launch.output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Outcome<std::unique_ptr<Child>> child = Child::spawn(launch);
  ::close(launch.output);
  if (!child) {
    ADD_FAILURE() << child.error();
    return nullptr;
  }
  return std::move(*child);
}

// Whether a process with exactly this command line runs; the test's pid namespace shows only
// what this test started.
bool runs(const std::string& commandLine) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") == std::string::npos &&
        test::readFile(entry.path() / "cmdline") == commandLine)
      return true;
  }
  return false;
}

TEST(TestProcess, WhatATestLeavesRunningIsNamedFailsTheRunAndEndsWithIt) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();  // the namespaces come with root
  test::TempDir dir;
  const auto log = dir.path() / "leaky.log";
  auto leaky = start({.path = QUILLMAR_LEAKY_TEST, .args = {}, .env = {}, .cwd = {}, .output = -1}, log);
  ASSERT_TRUE(leaky);
  if (!test::eventually([&] { return !leaky->running(); }, 30s)) leaky->signal(SIGKILL);

  EXPECT_EQ(leaky->wait(), 1);
  const std::string output = test::readFile(log);
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  EXPECT_NE(output.find("processes the tests left running:\n"), std::string::npos) << output;
  EXPECT_NE(output.find(" /bin/sleep 3599\n"), std::string::npos) << output;
  EXPECT_FALSE(
      runs(std::string("/bin/sleep\0"
                       "3599\0",
                       16)));
}

TEST(LeftoversCheck, NamesAProcessOfTheBuildTreeAndTheTunDeviceItHolds) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  const std::string engine = QUILLMAR_STANDIN_ENGINE;
  if (!engine.starts_with(QUILLMAR_SOURCE_DIR "/build")) GTEST_SKIP() << "built outside the source tree";
  test::TempDir dir;
  const std::string config = dir.str() + "/cfg.json";
  test::writeFile(config, R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})");
  const auto log = dir.path() / "engine.log";
  // In a network namespace of its own, as the engine of a test.
  auto left = start({.path = "/usr/bin/unshare",
                     .args = {"--net", engine, "run", "-c", config},
                     .env = {},
                     .cwd = dir.str(),
                     .output = -1},
                    log);
  ASSERT_TRUE(left);
  ASSERT_TRUE(test::eventually([&] {
    return test::readFile(log).find(" started at tun0 ") != std::string::npos;
  })) << test::readFile(log);

  const auto found = runTool(QUILLMAR_LEFTOVERS, {});
  EXPECT_EQ(found->status, 1) << found->output;
  const std::string process =
      "  process " + std::to_string(left->pid()) + ": " + engine + " run -c " + config;
  EXPECT_NE(
      found->output.find("left behind by the tests:\n" + process + " \n    holding network namespace net:["),
      std::string::npos)
      << found->output;
  EXPECT_NE(found->output.find("] with tun device(s) tun0\n"), std::string::npos) << found->output;

  left->signal(SIGTERM);
  EXPECT_EQ(left->wait(), 0);
  // Names of peer namespaces that tests elsewhere on the machine still use may show up.
  EXPECT_EQ(runTool(QUILLMAR_LEFTOVERS, {})->output.find("  process "), std::string::npos);
}

}  // namespace
}  // namespace quillmar
