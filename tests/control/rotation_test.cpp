#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "control/wire.hpp"
#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// helper.log as the daemon keeps it, rotated by the daemon itself past a limit small enough for a
// few lines.
TEST(LogRotation, LogsShowsTheLinesWrittenAfterARotation) {
  test::TempDir dir;
  json settings = test::testDaemonSettings(dir.path());
  settings["logLimit"] = 200;
  const std::string helperLog = settings["base"].get<std::string>() + "/run/helper.log";
  test::DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready());
  const auto request = [&](const json& r) { return json::parse(test::exchange(daemon.port(), wireLine(r))); };
  for (int i = 0; i < 10 && !fs::exists(helperLog + ".1"); ++i)
    ASSERT_EQ(request({{"cmd", "disconnect"}})["ok"], true);
  ASSERT_TRUE(fs::exists(helperLog + ".1")) << daemon.log();
  EXPECT_NE(test::readFile(helperLog + ".1").find("Z helper 1.0.3 starting\n"), std::string::npos);
  fs::resize_file(helperLog, 0);  // only what comes next

  ASSERT_EQ(request({{"cmd", "disconnect"}})["ok"], true);
  const std::string tail = request({{"cmd", "logs"}})["helper"];
  EXPECT_TRUE(tail.ends_with("Z disconnected")) << tail;
  // Before the one line written after the rotation, the lines of helper.log.1, which are fewer than
  // 40: the log was rotated within a few lines.
  std::string rotated = test::readFile(helperLog + ".1");
  ASSERT_TRUE(rotated.ends_with('\n'));
  rotated.pop_back();
  EXPECT_EQ(tail.substr(0, tail.rfind('\n')), rotated) << "only one line from helper.log: " << tail;
  EXPECT_EQ(tail.substr(tail.rfind('\n') + 1),
            test::readFile(helperLog).substr(0, test::readFile(helperLog).size() - 1));
}

}  // namespace
}  // namespace quillmar
