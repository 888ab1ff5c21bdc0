/*
 * Opens a LogFile on a run directory inside a temporary one and checks what then lies at
 * helper.log. Lines are not passed to the returned object: the free function log() reaches the
 * file while that object lives, which is why it is held in an inner block and the finished files
 * are examined after the block. The limit given to open decides when helper.log moves to
 * helper.log.1. The tests expect files owned by uid 0 and give one away to uid 65534, so they have
 * to run as root.
 */
#include "core/log_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "support/support.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// The members are initialised in the order they are declared, and each path is built from one
// above it, so the order has to stay.
struct LogFileTest : ::testing::Test {
  test::TempDir dir;
  std::string run = dir.str() + "/run";
  std::string helperLog = run + "/helper.log";
  std::string victim = dir.str() + "/victim";
  void SetUp() override {
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    // The victim lies outside the run directory but under the same temporary one, so that a hard
    // link to it can be made.
    test::writeFile(victim, "root's own\n");
  }
};

// What a user who once could write to the run directory may have left in helper.log's place.
TEST_F(LogFileTest, NeverWritesThroughWhatAnotherUserPlanted) {
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { fs::create_symlink(victim, helperLog); }},
      {"hard link", [&] { fs::create_hard_link(victim, helperLog); }},
      {"FIFO", [&] { ::mkfifo(helperLog.c_str(), 0666); }},
      {"file of another user",
       [&] {
         test::writeFile(helperLog, "nobody's\n");
         ::chown(helperLog.c_str(), 65534, 65534);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round leaves a regular file here, over which the next link or FIFO could not be
    // created. For a symbolic link this removes the link and not its target, and in the first
    // round there is nothing to remove, which is no error.
    fs::remove(helperLog);
    c.plant();
    {
      Outcome<std::unique_ptr<LogFile>> file = LogFile::open(run, 1 << 20);
      ASSERT_TRUE(file) << file.error();
      log("connected de-fra via 127.0.0.1:1080");
    }
    EXPECT_EQ(test::readFile(victim), "root's own\n");
    struct stat st {};
    // lstat does not follow links: with stat, a symbolic link left in place would pass as the
    // victim, itself a regular file of root's.
    ASSERT_EQ(::lstat(helperLog.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    // A count of 1 rules out that the file is still the victim's inode under a second name.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string text = test::readFile(helperLog);
    EXPECT_NE(
        text.find("Z helper.log in " + run + " was not root's own regular file; a new one replaces it\n"),
        std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("Z connected de-fra via 127.0.0.1:1080\n")) << text;
  }
}

TEST_F(LogFileTest, AppendsToTheFileAnEarlierRunLeft) {
  test::writeFile(helperLog, "earlier\n");
  {
    Outcome<std::unique_ptr<LogFile>> file = LogFile::open(run, 1 << 20);
    ASSERT_TRUE(file) << file.error();
    log("disconnected");
  }
  const std::string text = test::readFile(helperLog);
  EXPECT_TRUE(text.starts_with("earlier\n")) << text;
  EXPECT_TRUE(text.ends_with("Z disconnected\n")) << text;
}

TEST_F(LogFileTest, PastTheLimitTheFileBecomesHelperLog1AndOnlyOneIsKept) {
  // The stamp has a fixed width, so a line made for the epoch is as long as one logged now: 20
  // characters of stamp, a blank, 12 of message and a line feed, 34 bytes.
  const std::string line = logLine({}, "disconnected");
  test::writeFile(helperLog, "oldest\n");
  test::writeFile(helperLog + ".1", "older\n");
  {
    // The limit is 3 * 34 = 102 bytes. With the 7 bytes of "oldest" the file stands at 75 after
    // two lines and at 109 after the third, past the limit.
    Outcome<std::unique_ptr<LogFile>> file = LogFile::open(run, 3 * line.size());
    ASSERT_TRUE(file) << file.error();
    for (int i = 0; i < 4; ++i) log("disconnected");
  }
  // The first file held "oldest" and three lines when it passed the limit; the new one the fourth.
  EXPECT_EQ(test::readFile(helperLog + ".1").substr(0, 7), "oldest\n");
  EXPECT_EQ(test::readFile(helperLog + ".1").size(), 7 + 3 * line.size());
  EXPECT_EQ(test::readFile(helperLog).size(), line.size());
  // Two entries, helper.log and helper.log.1: the file that held "older" was replaced and not
  // moved on to a further name.
  EXPECT_EQ(std::distance(fs::directory_iterator(run), fs::directory_iterator()), 2);
}

// Nothing is lost meanwhile: the lines go on into the file of before, and the failure is logged
// there once.
TEST_F(LogFileTest, ARotationThatCannotBeginANewFileTriesAgainAtTheNextLine) {
  const std::string line = logLine({}, "disconnected");
  // A directory at the target name makes renaming a regular file onto it fail, and the one inside
  // keeps it from being removed as an empty directory.
  fs::create_directories(helperLog + ".1/in-the-way");
  std::string kept;
  {
    // The limit is 68 bytes, which two lines fill exactly and the third passes. Four logged lines
    // and one notice of the failure make the five counted below.
    Outcome<std::unique_ptr<LogFile>> file = LogFile::open(run, 2 * line.size());
    ASSERT_TRUE(file) << file.error();
    for (int i = 0; i < 4; ++i) log("disconnected");
    kept = test::readFile(helperLog);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 5) << kept;
    EXPECT_NE(kept.find("Z helper.log not rotated (Is a directory); trying again at the next line\n"),
              std::string::npos)
        << kept;

    fs::remove_all(helperLog + ".1");
    log("disconnected");  // the sixth line, after which the rotation succeeds
    log("connected de-fra via 127.0.0.1:1080");
  }
  const std::string rotated = test::readFile(helperLog + ".1");
  EXPECT_TRUE(rotated.starts_with(kept)) << rotated;
  EXPECT_EQ(rotated.size(), kept.size() + line.size()) << rotated;
  EXPECT_EQ(test::readFile(helperLog).size(), logLine({}, "connected de-fra via 127.0.0.1:1080").size());
}

TEST_F(LogFileTest, RefusesARunDirectoryOthersMayChange) {
  ::chmod(run.c_str(), 0777);
  const Outcome<std::unique_ptr<LogFile>> file = LogFile::open(run, 1 << 20);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "run directory " + run + " can be changed by others than root");
  EXPECT_FALSE(fs::exists(helperLog));
}

}  // namespace
}  // namespace quillmar
