#include "core/log.hpp"

#include <gtest/gtest.h>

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
  // 2026-12-18T10:49:02Z: digits everywhere but the separators.
  ASSERT_GT(out.size(), 20u) << out;
  for (std::size_t i = 0; i < 20; ++i) {
    const char expected = i == 4 || i == 7     ? '-'
                          : i == 10            ? 'T'
                          : i == 13 || i == 16 ? ':'
                          : i == 19            ? 'Z'
                                               : '0';
    if (expected == '0')
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[i]))) << out;
    else
      EXPECT_EQ(out[i], expected) << out;
  }
  EXPECT_EQ(out.substr(20), " engine died — restarting\n");
}

}  // namespace
}  // namespace quillmar
