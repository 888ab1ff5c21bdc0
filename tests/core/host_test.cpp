#include "core/host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmar {
namespace {

TEST(Host, DottedQuadIsTheOneExactForm) {
  for (const char* yes : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.20.30.40"})
    EXPECT_TRUE(dottedQuad(yes)) << yes;
  // Leading zeros and hexadecimal are refused because some address parsers read them as other
  // numbers, 010 as 8 for example.
  for (const char* no : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.04",
                         "0x7f.0.0.1", " 1.2.3.4", "1.2.3.4 ", "1..2.3", "1.2.3.a", "1234.1.1.1"})
    EXPECT_FALSE(dottedQuad(no)) << no;
  // The explicit length 8 keeps the NUL after the seven visible characters. A check that stopped
  // at the NUL would accept it.
  EXPECT_FALSE(dottedQuad(std::string("1.2.3.4\0", 8)));
}

TEST(Host, DnsNameIsLettersDigitsAndHyphensInLabels) {
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192, and 61 more make 253. One more letter, as refused
  // below, leaves the last label at 62, so only the total is too long.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  for (const std::string& yes : {std::string("localhost"), std::string("proxy-1.example.com"),
                                 std::string("a.b"), std::string("x1.de"), label63, name253})
    EXPECT_TRUE(dnsName(yes)) << yes;
  for (const std::string& no :
       {std::string(""), std::string("1.2.3"), std::string("0x7f000001"), std::string("10.0.0.1"),
        std::string("example.123"), std::string("a_b.example"), std::string("-a.example"),
        std::string("a-.example"), std::string("a..example"), std::string(".example"),
        std::string("example."), std::string("local host"), std::string("caf\u00e9.example"),
        std::string("a\0b", 3), label63 + "a", name253 + "b"})
    EXPECT_FALSE(dnsName(no)) << no;
}

}  // namespace
}  // namespace quillmar
