/*
 * Checks the text helpers: UTF-8 validation, counting and cutting by the characters a reader sees,
 * and the removal of terminal escape sequences. Expected values are written out, many as raw
 * bytes, so that they do not depend on the code under test.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(ValidUtf8, Cases) {
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("plain"));
  EXPECT_TRUE(validUtf8("é — 👨‍👩‍👧"));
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
  // Carriage return and line feed together form one cluster.
  EXPECT_EQ(graphemeCount("\r\n"), 1u);
}

TEST(Graphemes, PrefixKeepsWholeClusters) {
  EXPECT_EQ(graphemePrefix("abcdef", 3), "abc");
  // A limit beyond the end gives the whole text.
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
  // The limit counts clusters, not bytes or code points: one cluster here is two code points in
  // three bytes, and cutting inside it would lose the accent.
  EXPECT_EQ(graphemePrefix("e\u0301e\u0301", 1), "e\u0301");
  EXPECT_EQ(graphemePrefix("👨‍👩‍👧‍👦x", 1), "👨‍👩‍👧‍👦");
  EXPECT_EQ(graphemePrefix("abc", 0), "");
}

TEST(WithoutEscapes, Sequences) {
  // The literals for saving and restoring the cursor are split after \x1b because a hexadecimal
  // escape takes in all hex digits that follow, and 7 or 8 would become part of it.
  struct Case {
    const char* name;
    std::string text;
    // What remains once the sequences are gone. One that is cut off disappears up to the end of
    // the text, while an escape before a multi-byte character goes alone, so that the character
    // stays whole.
    std::string plain;
  } cases[] = {
      {"plain text", "no escapes here", "no escapes here"},
      {"colour", "\x1b[31mFATAL\x1b[0m[0000] start failed", "FATAL[0000] start failed"},
      {"colour with parameters", "\x1b[1;38;5;196mred\x1b[m", "red"},
      {"window title ended by BEL", "\x1b]0;sing-box\x07text", "text"},
      {"hyperlink ended by ST", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"character set designation", "\x1b(Bascii", "ascii"},
      {"cursor save and restore",
       "\x1b"
       "7saved\x1b"
       "8",
       "saved"},
      {"sequence cut at the end", "cut \x1b[31", "cut "},
      {"lone escape at the end", "end\x1b", "end"},
      {"non-ASCII text kept whole", "\x1b[33mwarn\x1b[0m \xc3\xa9t\xc3\xa9", "warn \xc3\xa9t\xc3\xa9"},
      {"escape before a multi-byte character", "a\x1b\xc3\xa9", "a\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutEscapes(c.text), c.plain) << c.name;
}

}  // namespace
}  // namespace quillmar
