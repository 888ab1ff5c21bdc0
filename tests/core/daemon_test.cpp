/*
 * Each test gives the daemon a directory and settings, runs it as a separate process and judges it
 * from outside, by its messages, its exit status and the modes of the directories it makes. The
 * fixture prepares the settings, and a test that needs other conditions sets them up before it
 * constructs DaemonProcess, which takes the settings at that point. Tests of a running daemon ask
 * ready() first, so that a failed start is reported with the log rather than as a later mismatch.
 */
#include "core/daemon.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <regex>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

// The mask 07777 keeps setuid, setgid and sticky beside the nine permission bits. A failing stat
// gives -1, which equals no mode, so a missing directory fails the comparison.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

struct Daemon : ::testing::Test {
  test::TempDir dir;
  nlohmann::json settings = test::testDaemonSettings(dir.path());
  // Must come after settings, from which it is initialised. It is a copy, so a test that changes
  // settings["base"] later leaves it as it was.
  std::string base = settings["base"];
};

TEST_F(Daemon, StartUpCreatesPrivateDirectoriesAndLogsItsVersion) {
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(modeOf(base), 0700);
  EXPECT_EQ(modeOf(base + "/run"), 0700);
  const std::string log = daemon.log();
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ helper 1\.0\.3 starting\n)")))
      << log;
}

TEST_F(Daemon, ExistingRunDirectoryKeepsItsPermissions) {
  // The modes are set with chmod because the umask would cut those given at creation. Both differ
  // from the 0700 of a new directory, so a daemon that reset them would be noticed.
  std::filesystem::create_directories(base + "/run");
  ::chmod(base.c_str(), 0755);
  ::chmod((base + "/run").c_str(), 0750);
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(modeOf(base), 0755);
  EXPECT_EQ(modeOf(base + "/run"), 0750);
}

TEST_F(Daemon, StartUpGoesOnWhenTheRunDirectoryCannotBeMade) {
  // A regular file used as a parent makes every mkdir below it fail with ENOTDIR, even for root,
  // whom permission bits would not stop.
  test::writeFile(dir.path() / "file", "");
  settings["base"] = (dir.path() / "file" / "base").string();
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(daemon.messages(), std::vector<std::string>{"helper 1.0.3 starting"});
}

TEST_F(Daemon, SigtermDisconnectsThenStopsWithStatusZero) {
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.exitStatus(), 0);
  const auto messages = daemon.messages();
  // Three messages are the start line and the two closing ones. With fewer, end() - 2 below could
  // overlap the first message or leave the vector.
  ASSERT_GE(messages.size(), 3u) << daemon.log();
  EXPECT_EQ(messages.front(), "helper 1.0.3 starting");
  EXPECT_EQ(std::vector(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"disconnected", "helper stopping"}));
}

TEST_F(Daemon, PortInUseEndsWithStatusOne) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(settings["port"].get<std::uint16_t>());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The test listens on the port before the daemon starts, so the daemon must be the one to fail.
  ASSERT_EQ(::listen(holder, 1), 0);

  DaemonProcess daemon(dir.path(), settings);
  EXPECT_EQ(daemon.exitStatus(), 1);
  ::close(holder);
  const auto messages = daemon.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(std::regex_match(messages.back(), std::regex("(listen failed|listener failed): .+")))
      << daemon.log();
}

#if !defined(__APPLE__)  // prlimit, which lowers another process's limit, is Linux's
// Running out of descriptors is not the listener failing: connections are accepted again once
// descriptors are free.
TEST_F(Daemon, RunningOutOfDescriptorsDoesNotEndTheDaemon) {
#if defined(__SANITIZE_ADDRESS__)  // built together with UndefinedBehaviorSanitizer
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's type check needs free descriptors of its own";
#endif
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // The soft and hard limits are both 64, fewer than the 100 connections opened below.
  const rlimit few{64, 64};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  {
    // A list builds each client in place and does not move it as more are added.
    std::list<test::Client> idle;
    for (int i = 0; i < 100; ++i) idle.emplace_back(daemon.port());
    std::this_thread::sleep_for(300ms);  // the daemon meets the limit and pauses its accepts
  }
  // The idle clients are gone with the block above, so this asks for service after the shortage;
  // the single message below shows that the daemon neither restarted nor logged an error.
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(daemon.messages(), std::vector<std::string>{"helper 1.0.3 starting"});
}
#endif

}  // namespace
}  // namespace quillmar
