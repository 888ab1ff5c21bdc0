/*
 * Checks the texts quillmarctl shows for durations, the helper's status, its details and its logs.
 * The tests build the helper's JSON replies by hand and pass them to the rendering functions, with
 * the current time as an argument, so no helper and no clock is involved. The StatusText fixture
 * fixes the local time zone, because the connection time is printed in local time. The later tests
 * check that control characters in the helper's texts come out as visible escapes.
 */
#include "cli/render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quillmar::cli {
namespace {

// Anything below the second unit is dropped, not rounded: 3725 s is 1h 2m 5s and prints "1h 2m",
// and 86399 s stays at "23h 59m". Days are the largest unit, so a year is "365d 0h", and a
// negative time counts as zero.
TEST(DurationText, TwoLargestUnits) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {-5, "0s"},       {0, "0s"},         {42, "42s"},           {60, "1m 0s"},
      {303, "5m 3s"},   {3600, "1h 0m"},   {3725, "1h 2m"},       {86399, "23h 59m"},
      {86400, "1d 0h"}, {273600, "3d 4h"}, {31536000, "365d 0h"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

// Runs with the local time zone set to one hour east of UTC, named QMT.
class StatusText : public ::testing::Test {
 protected:
  // The old value is copied into a string first, because setenv may invalidate the pointer getenv
  // gave. In a POSIX TZ string the sign counts west of UTC as positive, so "QMT-1" is one hour
  // east. tzset makes the change take effect.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "QMT-1", 1);
    ::tzset();
  }
  // An empty saved_ means TZ was not set before, and it is unset again: an empty TZ would not be
  // the same as none.
  void TearDown() override {
    saved_ ? ::setenv("TZ", saved_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

  static constexpr std::time_t SINCE = 1700000000;  // 2023-11-14 22:13:20 UTC

 private:
  std::optional<std::string> saved_;
};

// A block reads differently by connection: while connected it means the tunnel is restarting,
// while not connected it means a connect failed.
TEST_F(StatusText, Variants) {
  const struct {
    Reply status;
    const char* text;
  } cases[] = {
      {{{"ok", true},
        {"connected", false},
        {"since", 0},
        {"loc", ""},
        {"blocked", false},
        {"killswitch", false}},
       "not connected\nkill switch off\n"},
      {{{"ok", true},
        {"connected", false},
        {"since", 0},
        {"loc", ""},
        {"blocked", false},
        {"killswitch", true}},
       "not connected\nkill switch on (in force only while connected; each connect sets it from its "
       "--killswitch)\n"},
      {{{"ok", true},
        {"connected", false},
        {"since", SINCE},
        {"loc", "de-fra"},
        {"blocked", true},
        {"killswitch", true}},
       "not connected\nkill switch on: traffic blocked since a connect failed"
       " (connect, turn the kill switch off or disconnect to lift it)\n"},
      {{{"ok", true},
        {"connected", true},
        {"since", SINCE},
        {"loc", "de-fra"},
        {"blocked", false},
        {"killswitch", true}},
       "connected to de-fra since 2023-11-14 23:13:20 QMT (1h 2m)\nkill switch on\n"},
      {{{"ok", true},
        {"connected", true},
        {"since", SINCE},
        {"loc", "de-fra"},
        {"blocked", true},
        {"killswitch", false}},
       "connected to de-fra since 2023-11-14 23:13:20 QMT (1h 2m), restarting\nkill switch off\n"},
      // members of the wrong kind read as their defaults
      {{{"ok", true},
        {"connected", true},
        {"since", "x"},
        {"loc", 5},
        {"blocked", 1},
        {"killswitch", "true"}},
       "connected to  since 1970-01-01 01:00:00 QMT (19675d 23h)\nkill switch off\n"},
  };
  // The current time is 3725 s after SINCE, hence "1h 2m". In the last case since falls back to 0,
  // and 1700003725 s makes 19675 days and 23 hours.
  for (const auto& c : cases)
    EXPECT_EQ(statusText(c.status, SINCE + 3725, std::nullopt), c.text) << c.status.dump();
}

// Lockdown is shown when the helper says it is on; a block then is lockdown's, not a failed connect's.
TEST_F(StatusText, LockdownIsShownWhereItIsOn) {
  const Reply on{{"ok", true}, {"on", true}};
  const Reply off{{"ok", true}, {"on", false}};
  const Reply blocked{{"ok", true}, {"connected", false}, {"since", 0},
                      {"loc", ""},  {"blocked", true},    {"killswitch", true}};
  const Reply connected{{"ok", true},      {"connected", true}, {"since", SINCE},
                        {"loc", "de-fra"}, {"blocked", false},  {"killswitch", true}};
  const Reply unblocked{{"ok", true}, {"connected", false}, {"since", 0},
                        {"loc", ""},  {"blocked", false},   {"killswitch", true}};
  // With lockdown on and traffic blocked, the lockdown line replaces the kill switch line.
  // Lockdown off or not known adds nothing to the status, and lockdown on without a block is
  // reported as not in force.
  const struct {
    Reply status;
    std::optional<Reply> lockdown;
    std::string text;
  } cases[] = {
      {blocked, on,
       "not connected\nlockdown on: traffic blocked while no connection is up (quillmarctl lockdown off "
       "lifts "
       "it)\n"},
      {blocked, off,
       "not connected\nkill switch on: traffic blocked since a connect failed (connect, turn the kill switch "
       "off or disconnect to lift it)\n"},
      {connected, on,
       "connected to de-fra since 2023-11-14 23:13:20 QMT (1h 2m)\nkill switch on\nlockdown on\n"},
      {connected, std::nullopt,
       "connected to de-fra since 2023-11-14 23:13:20 QMT (1h 2m)\nkill switch on\n"},
      {unblocked, on,
       "not connected\nkill switch on\nlockdown on, but its block is not in force (quillmarctl logs --helper "
       "tells why)\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(statusText(c.status, SINCE + 3725, c.lockdown), c.text)
        << c.status.dump() << " " << (c.lockdown ? c.lockdown->dump() : "none");
  const Reply status{{"ok", true}, {"version", "1.0.3"}};
  const Reply logs{{"ok", true}, {"tun", "tun0"}};
  // The details say what the status leaves out: lockdown off or unknown gets a line here, and
  // lockdown on gets none because statusText shows it.
  EXPECT_EQ(detailsText(status, logs, off), "helper version 1.0.3\ntun interface tun0\nlockdown off\n");
  EXPECT_EQ(detailsText(status, logs, on), "helper version 1.0.3\ntun interface tun0\n");
  EXPECT_EQ(detailsText(status, logs, std::nullopt),
            "helper version 1.0.3\ntun interface tun0\nlockdown unknown (the helper did not say)\n");
}

// Colours go; every other control is shown, so that no line can paint over another or retitle the
// window. Each line stays a line.
TEST(LogsText, ColoursGoAndOtherControlsAreShownEscaped) {
  // The bytes c2 9b are U+009B in UTF-8, a one-character form of ESC [, so they must be escaped
  // too. The literal is split after them because the following 2 would otherwise be read as part
  // of the hex escape.
  const Reply logs{{"ok", true},
                   {"sb",
                    "\x1b[36mINFO\x1b[0m[0000] started\n\x1b]0;title\x07plain\n\xc2\x9b"
                    "2Jgone\tfine"},
                   {"helper", "\x1b[2Jh1\rquillmarctl: connected to nl-ams\x08\x7f"},
                   {"tun", ""}};
  EXPECT_EQ(logsText(logs, LogChoice::both),
            "--- engine log ---\nINFO[0000] started\n\\e]0;title\\aplain\n\\u009b2Jgone\tfine\n"
            "--- helper log ---\n\\e[2Jh1\\rquillmarctl: connected to nl-ams\\b\\x7f\n");
  // With a single log there is no heading.
  EXPECT_EQ(logsText(logs, LogChoice::engine),
            "INFO[0000] started\n\\e]0;title\\aplain\n\\u009b2Jgone\tfine\n");
}

TEST(StatusFields, ControlsInTheHelpersTextsAreShownEscaped) {
  const Reply status{
      {"ok", true},          {"connected", true},         {"since", 0}, {"loc", "x\ry"}, {"blocked", false},
      {"killswitch", false}, {"version", "1\x1b]2;t\x07"}};
  // The first 20 characters stop just after " si", before the date, which depends on the local
  // time zone; this test does not set one.
  EXPECT_EQ(statusText(status, 0, std::nullopt).substr(0, 20), "connected to x\\ry si");
  EXPECT_EQ(
      detailsText(status, Reply{{"ok", true}, {"tun", "utun\xc2\x9d"}}, Reply{{"ok", true}, {"on", false}}),
      "helper version 1\\e]2;t\\a\ntun interface utun\\u009d\nlockdown off\n");
}

// The notice takes the place of the log's text, with or without the headings, so the output is not
// blank.
TEST(LogsText, AnEmptyLogSaysSo) {
  const Reply logs{{"ok", true}, {"sb", ""}, {"helper", ""}, {"tun", ""}};
  EXPECT_EQ(logsText(logs, LogChoice::both),
            "--- engine log ---\n(the engine log is empty)\n--- helper log ---\n(the helper log is empty)\n");
  EXPECT_EQ(logsText(logs, LogChoice::engine), "(the engine log is empty)\n");
}

}  // namespace
}  // namespace quillmar::cli
