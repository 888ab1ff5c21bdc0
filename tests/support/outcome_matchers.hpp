#pragma once

#include <gmock/gmock.h>

#include <ostream>

#include "core/outcome.hpp"

namespace quillmar {

// How a test failure shows an outcome: whether it succeeded, and why not.
template <class T, class E>
void PrintTo(const Outcome<T, E>& outcome, std::ostream* os) {
  *os << (outcome ? "an outcome that succeeded" : "a failure: " + outcome.error());
}

namespace test {

// An outcome that succeeded.
MATCHER(Succeeds, "succeeds") { return static_cast<bool>(arg); }

// An outcome that succeeded with `value`.
MATCHER_P(SucceedsWith, value, "succeeds with " + testing::PrintToString(value)) {
  return arg && *arg == value;
}

// An outcome that failed with a message that `message` (a text or a matcher of one) matches.
MATCHER_P(FailsWith, message, "fails with a message that " + testing::DescribeMatcher<std::string>(message)) {
  return !arg && testing::ExplainMatchResult(message, arg.error(), result_listener);
}

}  // namespace test
}  // namespace quillmar
