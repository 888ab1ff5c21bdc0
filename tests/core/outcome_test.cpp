/*
 * Checks that a result holds either a value or the reason for a failure, and that testing it as a
 * bool tells which.
 */
#include "core/outcome.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quillmar {
namespace {

// The value type cannot be copied, so this compiles only if Outcome moves it in and out.
Outcome<std::unique_ptr<int>> made(bool succeed) {
  if (!succeed) return Failure{"no room"};
  return std::make_unique<int>(7);
}

TEST(Outcome, CarriesEitherTheValueOrTheReason) {
  Outcome<std::unique_ptr<int>> good = made(true);
  ASSERT_TRUE(good);
  // The first star reaches the value in the outcome, the second the int it points to.
  EXPECT_EQ(**good, 7);
  std::unique_ptr<int> taken = std::move(*good);  // move-only values leave it whole
  EXPECT_EQ(*taken, 7);

  const Outcome<std::unique_ptr<int>> bad = made(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no room");

  // With no value to carry, default construction means success.
  const Outcome<> done;
  EXPECT_TRUE(done);
  const Outcome<> refused = Failure{"busy"};
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "busy");
}

}  // namespace
}  // namespace quillmar
