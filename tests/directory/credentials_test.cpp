/*
 * Checks that deobf turns scrambled Base64 text into a user and a password, or fails with a
 * reason. Fixed texts pin the format itself, while the tables build their input with scramble()
 * and the same key, then damage it where a failure is wanted.
 */
#include "directory/credentials.hpp"

#include <gtest/gtest.h>

#include "support/outcome_matchers.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

const ObfKey key = {0x5a, 0x13, 0xc4, 0x7e, 0x01, 0xff, 0x80, 0x22, 0x39, 0x6b, 0xee, 0x04};

// What the service sends for `plain`.
std::string scramble(std::string_view plain) { return test::scramble(plain, key); }

TEST(Deobf, KnownScrambledTexts) {
  // Made with an independent encoder, so a mistake shared by scramble() and deobf() still shows.
  const auto a = deobf("O3+tHWTF8xFaGYtwYGStCmnF401VBIB3", key);
  // This text holds 24 bytes, twice the key's length, and so needs no padding; the next holds 13,
  // because its umlauts take two bytes each, and ends in "==".
  ASSERT_TRUE(a);
  EXPECT_EQ(a->user, "alice");
  EXPECT_EQ(a->pass, "s3cret:with:colons");
  const auto b = deobf("ma/+DsJb81FOqFh2Pg==", key);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->user, "ü");
  EXPECT_EQ(b->pass, "pässwörd");
}

TEST(Deobf, SplitsAtTheFirstColon) {
  // Only the colon is required: either side may be empty. The long user name has 26 bytes against
  // a key of 12, so the key repeats before the colon is reached.
  const struct {
    std::string plain, user, pass;
  } cases[] = {
      {"user:pass", "user", "pass"},
      {":pass", "", "pass"},
      {"user:", "user", ""},
      {":", "", ""},
      {"user:pa:ss", "user", "pa:ss"},
      {"a-user-longer-than-the-key:and a password that wraps the key twice", "a-user-longer-than-the-key",
       "and a password that wraps the key twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const auto got = deobf(scramble(c.plain), key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->pass, c.pass);
  }
}

TEST(Deobf, RejectsWhatIsNotAScrambledCredential) {
  const std::string good = scramble("user:pass");  // 12 characters, no padding
  const std::string padded = scramble("u:p1");     // ends in "=="
  // Both texts must be accepted intact, or the failures below would not prove that the damage
  // caused them.
  ASSERT_TRUE(deobf(good, key));
  ASSERT_TRUE(deobf(padded, key));
  const std::string notBase64 = R"("px" is not Base64)";
  const std::string notUtf8 =
      R"("px" unscrambles to bytes that are not UTF-8 (is the scrambler key the service's?))";
  const std::string noColon =
      R"("px" unscrambles to text without a colon (is the scrambler key the service's?))";
  // Empty text is valid Base64 for no bytes, so it fails at the colon. Several cases keep a length
  // divisible by four so that the length alone cannot reject them. In the last, one byte fills two
  // characters, leaving four unused bits; "B" sets one of them.
  const struct {
    const char* name;
    std::string s;
    std::string why;
  } cases[] = {
      {"empty text", "", noColon},
      {"no colon", scramble("userpass"), noColon},
      {"not UTF-8 once unscrambled", scramble("user:\xff\xfe"), notUtf8},
      {"space inside", good.substr(0, 4) + " " + good.substr(4), notBase64},
      {"line break inside", good.substr(0, 8) + "\n" + good.substr(8), notBase64},
      {"trailing line break", good + "\n", notBase64},
      {"length not a multiple of four", good.substr(0, 11), notBase64},
      {"padding missing", padded.substr(0, padded.size() - 2), notBase64},
      {"padding too long", padded.substr(0, padded.size() - 3) + "===", notBase64},
      {"padding in the middle", padded + good, notBase64},
      {"URL-safe alphabet", "dXNlcjpw-_8=", notBase64},
      {"unused bits set", padded.substr(0, padded.size() - 3) + "B==", notBase64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(deobf(c.s, key), test::FailsWith(c.why));
  }
}

}  // namespace
}  // namespace quillmar
