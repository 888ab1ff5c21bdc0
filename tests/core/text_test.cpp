/*
 * Checks the text helpers on fixed inputs: validUtf8 accepts or rejects bytes, graphemeCount and
 * graphemePrefix work in characters as a reader sees them, and printable turns text into a form a
 * terminal shows without obeying it. The cases are independent of each other and share no state.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(ValidUtf8, Cases) {
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("plain"));
  EXPECT_TRUE(validUtf8("é — 👨‍👩‍👧"));
  // The byte 0xff occurs nowhere in well-formed UTF-8.
  EXPECT_FALSE(validUtf8("\xff"));
  EXPECT_FALSE(validUtf8("\xc3"));          // cut sequence
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(validUtf8("\xc0\xaf"));      // overlong
}

TEST(Graphemes, CountsUserPerceivedCharacters) {
  EXPECT_EQ(graphemeCount(""), 0u);
  EXPECT_EQ(graphemeCount("abc"), 3u);
  EXPECT_EQ(graphemeCount("e\u0301"), 1u);                     // e + combining acute
  EXPECT_EQ(graphemeCount("👨‍👩‍👧‍👦x"), 2u);  // family emoji of seven code points
  // Unicode's segmentation rules keep a carriage return and the line feed after it in one cluster.
  EXPECT_EQ(graphemeCount("\r\n"), 1u);
}

TEST(Graphemes, PrefixKeepsWholeClusters) {
  EXPECT_EQ(graphemePrefix("abcdef", 3), "abc");
  // A limit beyond the end gives the whole text.
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
  // The limit counts clusters and not bytes or code points: the one cluster kept here is two code
  // points in three bytes.
  EXPECT_EQ(graphemePrefix("e\u0301e\u0301", 1), "e\u0301");
  EXPECT_EQ(graphemePrefix("👨‍👩‍👧‍👦x", 1), "👨‍👩‍👧‍👦");
  EXPECT_EQ(graphemePrefix("abc", 0), "");
}

// Colour codes go; every other control character, and every byte that is not UTF-8, shows as an
// escape that the terminal prints rather than acts on.
TEST(Printable, ColoursGoAndEveryOtherControlIsShownEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text", "no escapes here", "no escapes here"},
      {"colour", "\x1b[31mFATAL\x1b[0m[0000] start failed", "FATAL[0000] start failed"},
      {"colour with parameters", "\x1b[1;38;5;196mred\x1b[m", "red"},
      {"colour with a colon", "\x1b[38:2:1:2:3mrgb", "rgb"},
      {"window title ended by BEL", "\x1b]0;sing-box\x07text", "\\e]0;sing-box\\atext"},
      {"hyperlink ended by ST", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\",
       "\\e]8;;http://x\\e\\link\\e]8;;\\e\\"},
      {"character set designation", "\x1b(Bascii", "\\e(Bascii"},
      {"cursor save and restore",
       "\x1b"
       "7saved\x1b"
       "8",
       "\\e7saved\\e8"},
      {"screen cleared", "\x1b[2Jh1", "\\e[2Jh1"},
      {"line erased after a colour reset", "\x1b[0m\x1b[Kdone\x1b[2K", "done"},
      {"cursor moved up", "\x1b[1Aover", "\\e[1Aover"},
      {"sequence cut at the end", "cut \x1b[31", "cut \\e[31"},
      {"lone escape at the end", "end\x1b", "end\\e"},
      {"non-ASCII text kept whole", "\x1b[33mwarn\x1b[0m \xc3\xa9t\xc3\xa9", "warn \xc3\xa9t\xc3\xa9"},
      {"escape before a multi-byte character", "a\x1b\xc3\xa9", "a\\e\xc3\xa9"},
      {"a carriage return that would paint over the line", "refused\rquillmarctl: connected to nl-ams",
       "refused\\rquillmarctl: connected to nl-ams"},
      {"bell, backspace, form and line tabulation",
       "a\x07"
       "b\x08"
       "c\x0c"
       "d\x0b",
       "a\\ab\\bc\\fd\\v"},
      {"other C0 controls and DEL", std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"tab stays", "key\tvalue", "key\tvalue"},
      {"C1 CSI and OSC as code points",
       "\xc2\x9b"
       "31m\xc2\x9d"
       "0;t\xc2\x9c",
       "\\u009b31m\\u009d0;t\\u009c"},
      {"the first and last C1 code points", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"the first code point past them", "\xc2\xa0", "\xc2\xa0"},
      {"bytes that are not UTF-8",
       "\x9b"
       "31m \xff \xc3",
       "\\x9b31m \\xff \\xc3"},
      {"a surrogate's bytes", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  // None of the cases contains a line feed, so both modes have to give the same result.
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text, LineFeeds::escaped), c.shown) << c.name;
    EXPECT_EQ(printable(c.text, LineFeeds::kept), c.shown) << c.name;
  }
}

TEST(Printable, LineFeedsStayOnlyWhereTheTextIsLines) {
  // The carriage return is escaped even when line feeds are kept, so "two\r\n" ends in a visible
  // \r and a real line feed.
  EXPECT_EQ(printable("one\ntwo\r\n", LineFeeds::kept), "one\ntwo\\r\n");
  EXPECT_EQ(printable("one\ntwo\r\n", LineFeeds::escaped), "one\\ntwo\\r\\n");
}

}  // namespace
}  // namespace quillmar
