// Test entry of the macOS build of the tests, which is only compiled: there are no namespaces to
// enter there.
#include <gtest/gtest.h>

#include "support/support.hpp"

bool quillmar::test::privateNetwork() { return false; }
bool quillmar::test::privateMounts() { return false; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
