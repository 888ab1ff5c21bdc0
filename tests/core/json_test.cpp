/*
 * Checks the reading of a JSON value as a signed 64-bit integer, from a number or from decimal
 * text. Whatever is not exactly such an integer gives 0 instead of an error.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmar {
namespace {

using nlohmann::json;

TEST(Num, ReadsIntegersFromNumbersAndDecimalText) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // The double -2^63 is exactly min and is accepted, while 2^63 is one above max and is refused.
  // As max itself rounds up to 2^63 when turned into a double, a range check in doubles must
  // exclude that bound. The last row holds digits that are not ASCII.
  const struct {
    json v;
    std::int64_t expected;
  } cases[] = {
      {1080, 1080},
      {1080.0, 1080},
      {-5, -5},
      {max, max},
      {min, min},
      {-9223372036854775808.0, min},
      {"1080", 1080},
      {"+1080", 1080},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {1080.5, 0},
      {9223372036854775808.0, 0},
      {1e300, 0},
      {std::numeric_limits<std::uint64_t>::max(), 0},
      {nullptr, 0},
      {true, 0},
      {json::array({1080}), 0},
      {{{"port", 1080}}, 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {" 1080", 0},
      {"1080 ", 0},
      {"0x438", 0},
      {"1e3", 0},
      {"1080.0", 0},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"\u0661\u0660", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(num(&c.v), c.expected);
  }
  // A null pointer is allowed and counts like a value that cannot be read.
  EXPECT_EQ(num(nullptr), 0);
}

}  // namespace
}  // namespace quillmar
