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
  EXPECT_EQ(graphemeCount("\r\n"), 1u);
}

TEST(Graphemes, PrefixKeepsWholeClusters) {
  EXPECT_EQ(graphemePrefix("abcdef", 3), "abc");
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
  EXPECT_EQ(graphemePrefix("e\u0301e\u0301", 1), "e\u0301");
  EXPECT_EQ(graphemePrefix("👨‍👩‍👧‍👦x", 1), "👨‍👩‍👧‍👦");
  EXPECT_EQ(graphemePrefix("abc", 0), "");
}

}  // namespace
}  // namespace quillmar
