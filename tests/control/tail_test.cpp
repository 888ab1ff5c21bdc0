#include "control/tail.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/plain_tail.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

using test::boundedTail;
using test::wholeFileTail;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string numberedLines(int count, std::size_t width, std::string_view fill = "x") {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(i) + " ";
    while (line.size() < width) line += fill;
    text += line + "\n";
  }
  return text;
}

struct Shape {
  const char* name;
  std::string text;
};

// Prints the size in place of the text, which can run to millions of bytes.
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name << " (" << s.text.size() << " bytes)"; }

class TailOf : public ::testing::TestWithParam<Shape> {
 protected:
  // Must stay ahead of settings, which is initialized from its path.
  test::TempDir dir;
  Settings settings = settingsFor(dir.str());
};

// Files shaped so that lines, blank runs and multi-byte characters straddle the chunks the file
// is read back in, the end of the window and the end of what is returned.
TEST_P(TailOf, MatchesTheBoundedTailOfTheWholeFile) {
  test::writeFile(settings.run + "/x.log", GetParam().text);
  EXPECT_EQ(tail(settings, "x.log"), boundedTail(GetParam().text));
}

// In hugeBody the forty short lines, 7 bytes each, follow 60000 * 81 = 4860000 bytes. In
// characterCutByTheLimit the line of three-byte characters is one to three bytes longer than
// TAIL_MOST, whatever its remainder by 3.
INSTANTIATE_TEST_SUITE_P(
    Tail, TailOf,
    ::testing::Values(
        Shape{"empty", ""}, Shape{"onlyLineFeeds", std::string(200'000, '\n')}, Shape{"fewLines", "a\nb\n"},
        Shape{"noFinalLineFeed", "a\nb\nc"}, Shape{"exactlyForty", numberedLines(40, 10)},
        Shape{"fortyOne", numberedLines(41, 10)}, Shape{"hundred", numberedLines(100, 10)},
        Shape{"blankLinesBetween", "\n\n" + numberedLines(30, 5) + "\n\n\n" + numberedLines(30, 5) + "\n\n"},
        Shape{"carriageReturnsKept", "a\r\nb\r\n\r\n"}, Shape{"longLines", numberedLines(100, 3000)},
        Shape{"twoByteCharacters", numberedLines(100, 1001, "\u00e9")},
        Shape{"oneLineLongerThanAChunk", "first\n" + std::string(300'000, 'y') + "\n" + numberedLines(5, 4)},
        Shape{"lastLineLongerThanAChunk", numberedLines(50, 4) + std::string(300'000, 'z')},
        Shape{"blankRunAcrossChunks",
              numberedLines(20, 4) + std::string(200'000, '\n') + numberedLines(30, 4)},
        Shape{"hugeBody", numberedLines(60'000, 80) + numberedLines(40, 6)},
        Shape{"noLineFeedBeyondTheWindow", std::string(3 * TAIL_WINDOW, 'n')},
        Shape{"characterCutByTheWindow", "\u00e9ab\n" + std::string(TAIL_WINDOW - 7, '\n') + "end\n"},
        Shape{"characterCutByTheLimit", "x\n" + repeated("\u20ac", TAIL_MOST / 3 + 1) + "\n"},
        Shape{"fewLongLinesInTheWindow", numberedLines(10, 300'000, "\u00e9")},
        Shape{"linesTooLongForTheLimit", numberedLines(40, 20'000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tail, MissingOrUnreadableFileIsEmpty) {
  test::TempDir dir;
  const Settings settings = settingsFor(dir.str());
  EXPECT_EQ(tail(settings, "sb.log"), "");
  // A directory can be opened for reading on POSIX systems; it is the read that fails, so this
  // covers a different failure from the missing file.
  std::filesystem::create_directories(settings.run + "/dir.log");
  EXPECT_EQ(tail(settings, "dir.log"), "");
}

// A link in place of a log would hand out whatever file it leads to.
TEST(Tail, LinkInPlaceOfTheLogIsNotFollowed) {
  test::TempDir dir;
  const Settings settings = settingsFor(dir.str());
  // The test made this file and could read it, so the empty result comes from the link and not
  // from the file's mode.
  test::writeFile(dir.path() / "shadow", "root:secret:1:0:99999:7:::\n", 0600);
  std::filesystem::create_directories(settings.run);
  std::filesystem::create_symlink(dir.path() / "shadow", settings.run + "/helper.log");
  EXPECT_EQ(tail(settings, "helper.log"), "");
}

TEST(Tail, InvalidUtf8InTheLinesReturnedGivesEmptyText) {
  test::TempDir dir;
  const Settings settings = settingsFor(dir.str());
  // \xc3 opens a two-byte character but is followed by "k". The line is the sixth from the end,
  // within the last forty, and this one bad byte empties the whole text.
  test::writeFile(settings.run + "/bad.log", numberedLines(100, 10) + "bro\xc3ken\n" + numberedLines(5, 10));
  EXPECT_EQ(tail(settings, "bad.log"), "");
}

TEST(Tail, InvalidUtf8BeforeTheLinesReturnedIsNotRead) {
  test::TempDir dir;
  const Settings settings = settingsFor(dir.str());
  const std::string lines = numberedLines(40, 10);
  // \xff and \xfe never occur in UTF-8. The forty lines after them fill the result alone, so these
  // bytes must not empty it.
  test::writeFile(settings.run + "/old.log",
                  "old \xff\xfe junk\n" + std::string(200'000, 'o') + "\n" + lines);
  EXPECT_EQ(tail(settings, "old.log"), wholeFileTail(lines));
}

// Right after a rotation the log holds few lines; those before them are in helper.log.1.
TEST(Tail, ReadsOnIntoTheRotatedLogWhenTheLogHasFewerLines) {
  const std::string before = numberedLines(30, 12, "b"), after = numberedLines(25, 12, "a");
  const struct {
    const char* name;
    std::optional<std::string> current, rotated;
    std::string expected;
  } cases[] = {
      {"both hold some", after, before, wholeFileTail(before + after)},
      {"the log holds forty", numberedLines(40, 5), before, wholeFileTail(numberedLines(40, 5))},
      {"the log is empty", "", before, wholeFileTail(before)},
      {"no log begun yet", std::nullopt, numberedLines(50, 5), wholeFileTail(numberedLines(50, 5))},
      {"no rotated log", after, std::nullopt, wholeFileTail(after)},
      {"the rotated log is not UTF-8", after, "bro\xc3ken\n", wholeFileTail(after)},
      {"the log is not UTF-8", "bro\xc3ken\n", before, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const Settings settings = settingsFor(dir.str());
    std::filesystem::create_directories(settings.run);
    if (c.current) test::writeFile(settings.run + "/helper.log", *c.current);
    if (c.rotated) test::writeFile(settings.run + "/helper.log.1", *c.rotated);
    EXPECT_EQ(tail(settings, "helper.log"), c.expected);
  }
}

// A rotation between the opening of the two files leaves both names on the one file.
TEST(Tail, ARotatedLogThatIsTheLogItselfIsReadOnce) {
  test::TempDir dir;
  const Settings settings = settingsFor(dir.str());
  const std::string lines = numberedLines(10, 5);
  test::writeFile(settings.run + "/helper.log", lines);
  std::filesystem::create_hard_link(settings.run + "/helper.log", settings.run + "/helper.log.1");
  EXPECT_EQ(tail(settings, "helper.log"), wholeFileTail(lines));
}

}  // namespace
}  // namespace quillmar
