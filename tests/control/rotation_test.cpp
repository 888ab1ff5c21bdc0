#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "control/wire.hpp"
#include "core/fd.hpp"
#include "core/sh.hpp"
#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// helper.log as the service manager keeps it, appended to from the daemon's standard error, and
// rotated by the logrotate file of the package, pointed at this test's run directory.
TEST(LogRotation, LogsShowsTheLinesWrittenAfterARotation) {
  test::TempDir dir;
  const json settings = test::testDaemonSettings(dir.path());
  const std::string run = settings["base"].get<std::string>() + "/run";
  fs::create_directories(run);
  const std::string helperLog = run + "/helper.log";
  const Fd output(::open(helperLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(output);
  test::DaemonProcess daemon(dir.path(), settings, output.get());
  ASSERT_TRUE(daemon.ready());
  const auto request = [&](const json& r) { return json::parse(test::exchange(daemon.port(), wireLine(r))); };
  ASSERT_EQ(request({{"cmd", "disconnect"}})["ok"], true);

  std::string config = test::readFile(LOGROTATE_CONF);
  const std::string packaged = std::string(PACKAGED_RUN) + "/helper.log";
  ASSERT_EQ(config.find(packaged + " {"), config.rfind(packaged)) << config;
  config.replace(config.find(packaged), packaged.size(), helperLog);
  test::writeFile(dir.path() / "logrotate.conf", config);
  const auto rotated = sh("/usr/sbin/logrotate", {"-f", "-s", (dir.path() / "state").string(),
                                                  (dir.path() / "logrotate.conf").string()});
  ASSERT_EQ(rotated->status, 0) << rotated->output;
  EXPECT_EQ(fs::file_size(helperLog), 0u);
  EXPECT_NE(test::readFile(helperLog + ".1").find("Z helper 1.0.3 starting\n"), std::string::npos);

  ASSERT_EQ(request({{"cmd", "disconnect"}})["ok"], true);
  const std::string tail = request({{"cmd", "logs"}})["helper"];
  EXPECT_TRUE(tail.ends_with("Z disconnected")) << tail;
  EXPECT_EQ(tail.find('\n'), std::string::npos) << "only the line written after the rotation: " << tail;
}

}  // namespace
}  // namespace quillmar
