#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quillmar {
namespace {

using namespace std::chrono;

TEST(LogLine, StampIsUtcWithWholeSecondsAndZ) {
  const auto t = sys_days{year{2025} / 1 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{987};
  EXPECT_EQ(logLine(t, "helper 1.0.3 starting"), "2025-01-31T23:59:59Z helper 1.0.3 starting\n");
}

TEST(LogLine, MessageIsWrittenUnchanged) {
  const auto t = sys_days{year{2026} / 12 / 1};
  EXPECT_EQ(logLine(t, ""), "2026-12-01T00:00:00Z \n");
  EXPECT_EQ(logLine(t, "a\nb \"c\""), "2026-12-01T00:00:00Z a\nb \"c\"\n");
}

TEST(Log, WritesOneLineToStandardError) {
  testing::internal::CaptureStderr();
  log("engine died — restarting");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ engine died — restarting\n)")))
      << out;
}

}  // namespace
}  // namespace quillmar
