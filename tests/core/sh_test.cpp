/*
 * Runs small system programs through sh() and checks the exit status and the text that come back.
 * A program that ran and failed still gives a result with its status; one that cannot be started
 * gives a failure with the reason. Other tests look at what the child inherits from its caller:
 * arguments, signal handling and descriptors.
 */
#include "core/sh.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/support.hpp"

namespace quillmar {
namespace {

TEST(Sh, EmptyArgumentListRunsTheProgramWithoutArguments) {
  test::TempDir dir;
  test::writeScript(dir.path() / "argc", R"(echo "$#")");
  EXPECT_EQ(sh((dir.path() / "argc").string(), {})->output, "0\n");
}

TEST(Sh, ArgumentsArePassedUnsplit) {
  // printf repeats its format for each argument left, so the bars mark where one ends. The empty
  // argument shows as two bars in a row.
  const auto r = sh("/usr/bin/printf", {"%s|", "a b", "", "c"});
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->output, "a b||c|");
}

TEST(Sh, StandardErrorAloneIsReturned) {
  const auto r = sh("/bin/sh", {"-c", "echo oops >&2"});
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->output, "oops\n");
}

TEST(Sh, BothStreamsArriveInTheOrderWritten) {
  // The lines alternate between the streams; reading each stream through a pipe of its own would
  // lose their order.
  EXPECT_EQ(sh("/bin/sh", {"-c", "echo 1; echo 2 >&2; echo 3"})->output, "1\n2\n3\n");
}

TEST(Sh, LargeOutputIsReturnedWhole) {
  // This is more than a pipe usually holds, so the output must be read while the child runs.
  // Waiting for its exit first would leave both sides waiting.
  const auto r = sh("/bin/sh", {"-c", "head -c 600000 /dev/zero | tr '\\0' x"});
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->output, std::string(600000, 'x'));
}

TEST(Sh, MissingExecutableFailsWithTheReason) {
  const auto r = sh("/nonexistent/tool", {"-x"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

TEST(Sh, FailureStatusComesWithItsMessage) {
  const auto r = sh("/bin/sh", {"-c", "echo 'no such anchor'; exit 1"});
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->output, "no such anchor\n");
}

TEST(Sh, OutputThatIsNotUtf8GivesEmptyTextButTheRealStatus) {
  // \377 is the byte 0xFF, which occurs nowhere in UTF-8. The letters around it are dropped as
  // well, but the status is kept.
  const auto r = sh("/bin/sh", {"-c", "printf 'a\\377b'; exit 3"});
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->output, "");
}

TEST(Sh, ChildStartsWithDefaultSignalHandlingWhateverTheCallerIgnores) {
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child must have
  // it reset explicitly.
  const auto before = std::signal(SIGPIPE, SIG_IGN);
  const auto r = sh("/bin/sed", {"-n", "s/^SigIgn:\t//p", "/proc/self/status"});
  std::signal(SIGPIPE, before);
  // The mask is hexadecimal, with signal n at bit n - 1: SIGPIPE, 13 on Linux, is 0x1000.
  const unsigned long long ignored = std::stoull(r->output, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->output;
}

TEST(Sh, ChildInheritsOnlyTheStandardDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // deliberately without CLOEXEC
  const auto r = sh("/bin/sh", {"-c", "ls /proc/self/fd"});
  ::close(pair[0]);
  ::close(pair[1]);
  // ls itself opens one descriptor for the listing.
  EXPECT_EQ(r->output, "0\n1\n2\n3\n");
}

TEST(Sh, EveryChildIsReaped) {
  for (int i = 0; i < 20; ++i) sh("/bin/true", {});
  // The shell started here is itself a child and is listed, so the output need not be empty; only
  // state Z, an ended child not yet waited for, counts.
  const auto r = sh("/bin/sh", {"-c", "ps -o stat= --ppid " + std::to_string(::getpid())});
  EXPECT_EQ(r->output.find('Z'), std::string::npos) << r->output;
}

}  // namespace
}  // namespace quillmar
