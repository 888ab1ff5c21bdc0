/*
 * Runs real programs through runTool and runToolWithin and checks what comes back. A program that
 * ran gives a result with its status and output, even when the status is a failure; one that could
 * not be started or overstayed its time gives an error text. Other tests look at the child itself:
 * what it inherits from this process, and whether it is gone afterwards. The time limits come from
 * a ToolTime, which cut() can shorten from another thread.
 */
#include "core/tool.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace quillmar {
namespace {

TEST(RunTool, EmptyArgumentListRunsTheProgramWithoutArguments) {
  test::TempDir dir;
  test::writeScript(dir.path() / "argc", R"(echo "$#")");
  EXPECT_EQ(runTool((dir.path() / "argc").string(), {})->output, "0\n");
}

// What a program leaves behind comes back as it left it.
TEST(RunTool, StatusAndOutputAreThoseTheProgramLeft) {
  // printf reuses its format for every argument, so a split "a b" would print "a|b|" and a dropped
  // empty argument would lose a bar. The 600000 bytes exceed a pipe's usual buffer: a caller that
  // waited for the exit before reading would never return.
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {"arguments are passed unsplit", "/usr/bin/printf", {"%s|", "a b", "", "c"}, 0, "a b||c|"},
      {"standard error alone is returned", "/bin/sh", {"-c", "echo oops >&2"}, 0, "oops\n"},
      {"both streams arrive in the order written",
       "/bin/sh",
       {"-c", "echo 1; echo 2 >&2; echo 3"},
       0,
       "1\n2\n3\n"},
      {"large output is returned whole",
       "/bin/sh",
       {"-c", "head -c 600000 /dev/zero | tr '\\0' x"},
       0,
       std::string(600000, 'x')},
      {"a failure status comes with its message",
       "/bin/sh",
       {"-c", "echo 'no such anchor'; exit 1"},
       1,
       "no such anchor\n"},
      {"output that is not UTF-8 gives empty text but the real status",
       "/bin/sh",
       {"-c", "printf 'a\\377b'; exit 3"},
       3,
       ""},
  };
  for (const auto& c : cases) {
    const auto r = runTool(c.path, c.args);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->output, c.output) << c.name;
  }
}

TEST(RunTool, MissingExecutableFailsWithTheReason) {
  // A failed exec must surface as an error, not as a status that a tool could also have returned.
  const auto r = runTool("/nonexistent/tool", {"-x"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

TEST(RunTool, ChildStartsWithDefaultSignalHandlingWhateverTheCallerIgnores) {
  // An ignored signal stays ignored across exec, so without a reset in the child sed would report
  // SIGPIPE in its mask.
  const auto before = std::signal(SIGPIPE, SIG_IGN);
  const auto r = runTool("/bin/sed", {"-n", "s/^SigIgn:\t//p", "/proc/self/status"});
  std::signal(SIGPIPE, before);
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1; SIGPIPE, 13 on Linux, is 0x1000.
  const unsigned long long ignored = std::stoull(r->output, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->output;
}

TEST(RunTool, ChildInheritsOnlyTheStandardDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // deliberately without CLOEXEC
  const auto r = runTool("/bin/sh", {"-c", "ls /proc/self/fd"});
  ::close(pair[0]);
  ::close(pair[1]);
  // ls itself opens one descriptor for the listing.
  EXPECT_EQ(r->output, "0\n1\n2\n3\n");
}

TEST(RunTool, EveryChildIsReaped) {
  for (int i = 0; i < 20; ++i) runTool("/bin/true", {});
  // The shell is itself a child of this process and is listed too, but as a live one; a Z marks a
  // child that ended without being waited for.
  const auto r = runTool("/bin/sh", {"-c", "ps -o stat= --ppid " + std::to_string(::getpid())});
  EXPECT_EQ(r->output.find('Z'), std::string::npos) << r->output;
}

using namespace std::chrono_literals;
using Clock = ToolTime::Clock;

// Whether process `pid` has ended: gone, or dead and waiting for the namespace's init to reap it.
bool ended(const std::string& pid) {
  const std::string state = test::readFile("/proc/" + pid + "/stat");
  return state.empty() || state.find(") Z ") != std::string::npos;
}

// However a tool overstays, the caller has its failure once the time is up, and nothing the tool
// started is left running.
TEST(RunTool, ToolThatDoesNotEndInTimeIsKilledAndFails) {
  test::TempDir dir;
  const std::string started = (dir.path() / "started").string();
  // exec keeps the shell's pid, so $$ names the sleep. In the second case the shell exits at once
  // while its child keeps the pipe open; in the third the pipe ends but the process stays. Neither
  // waiting for end of output nor waiting for exit is enough alone.
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"never exits", "echo $$ >'" + started + "'; exec sleep 60"},
      {"its child holds the output open", "sleep 60 & echo $! >'" + started + "'; echo bye"},
      {"closes its output and stays", "echo $$ >'" + started + "'; exec sleep 60 >&- 2>&-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid left by the previous case would otherwise pass for this one's.
    std::filesystem::remove(started);
    const ToolTime time(300ms, 300ms);
    const auto r = runToolWithin(time, "/bin/sh", {"-c", c.script});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("/bin/sh: timed out after ")) << r.error();
    const std::string pid = test::readFile(started);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(test::eventually([&] { return ended(pid.substr(0, pid.find('\n'))); })) << pid;
  }
  EXPECT_TRUE(test::eventually([&] {
    return runTool("/bin/sh", {"-c", "ps -o stat= --ppid " + std::to_string(::getpid()) + " | grep Z"})
        ->output.empty();
  })) << "every killed tool is reaped";
}

// Once cut, a run under way and every later one get the short time, measured from the cut or
// from their own start; a tool that ends within it is unaffected.
TEST(RunTool, CutShortensTheRunUnderWayAndTheLaterOnes) {
  ToolTime time(TOOL_LIMIT, 300ms);
  // The async policy matters: a deferred task would start in get(), after the cut, and no run
  // would be under way.
  auto underWay = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    const auto r = runToolWithin(time, "/bin/sleep", {"60"});
    return std::pair(!r && r.error().find("timed out") != std::string::npos, Clock::now() - start);
  });
  std::this_thread::sleep_for(200ms);
  time.cut();
  const auto [timedOut, took] = underWay.get();
  EXPECT_TRUE(timedOut);
  EXPECT_LT(took, TOOL_LIMIT / 2) << "the cut, not its own limit, ended it";

  // This run starts after the cut, so it has 300 ms of its own.
  EXPECT_FALSE(runToolWithin(time, "/bin/sleep", {"60"}));
  const auto quick = runToolWithin(time, "/bin/sh", {"-c", "echo done"});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->output, "done\n");
}

}  // namespace
}  // namespace quillmar
