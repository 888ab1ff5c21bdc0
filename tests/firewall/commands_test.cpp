#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "firewall/firewall.hpp"
#include "support/log_capture.hpp"
#include "support/outcome_matchers.hpp"
#include "support/pfctl_standin.hpp"
#include "support/support.hpp"
#include "support/tool_recorder.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

using test::kPfctl;
using test::kRulesOff;
using test::kRulesOn;
using test::kToken;

// The pf backend against the recording pfctl.
class FirewallCommands : public test::PfctlStandin {
 protected:
  // Replaces the backend, so a reference from an earlier call in the same test is dead afterwards.
  firewall::Backend& pf() {
    backend = firewall::makeBackend(settings, tools.runner());
    return *backend;
  }

  std::unique_ptr<firewall::Backend> backend;
};

// What the rules files kRulesOn and kRulesOff are made from.
firewall::Rules withKillSwitch(bool on) {
  return {.killswitch = on, .tun = "", .serverIP = "203.0.113.7", .lan = false, .serverList = {}};
}
const firewall::Rules killSwitchOn = withKillSwitch(true);

TEST_F(FirewallCommands, FirstLoadEnablesThenLoadsTheWrittenRules) {
  firewall::Backend& b = pf();
  b.load(killSwitchOn);
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load()}));
  EXPECT_EQ(loaded[kPfctl], kRulesOn);  // written before the load ran
  EXPECT_EQ(pfRules(), kRulesOn);
}

// Another program's pfctl -d drops every reference: each load asks whether pf still runs the run
// the reference was taken in, and only a reference that died is replaced, and never given back.
TEST_F(FirewallCommands, EachLoadKeepsTheLiveReferenceAndReplacesADeadOneWithoutGivingItBack) {
  firewall::Backend& b = pf();
  b.load(killSwitchOn);
  EXPECT_THAT(test::readFile(settings.run + "/pf.token"), ::testing::MatchesRegex(kToken + " [0-9]+\n"));
  enabled = ToolResult{0, "Token : 999\n"};
  b.load(withKillSwitch(false));
  EXPECT_EQ(tools.callsOf(kPfctl), (std::vector<std::string>{"-s info", "-E", load(), "-s info", load()}));
  EXPECT_EQ(pfRules(), kRulesOff);

  runningSince = std::chrono::steady_clock::now() - std::chrono::seconds(2);  // pf stopped and started again
  b.load(withKillSwitch(false));
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load(), load(), "-E", load()}));
  EXPECT_THAT(test::readFile(settings.run + "/pf.token"), ::testing::MatchesRegex("999 [0-9]+\n"));
  b.remove();
  EXPECT_EQ(calls(kPfctl).back(), "-X 999");
  EXPECT_FALSE(fs::exists(settings.run + "/pf.token"));
}

// A reference is the helper's only while pf runs the run it was taken in: after a stop (or a
// restart of the machine) its number may name another program's.
TEST_F(FirewallCommands, ATokenAnEarlierRunKeptIsGivenBackByTheFirstRemovalOnlyWhilePfRunsItsRun) {
  runningSince = std::chrono::steady_clock::now() - std::chrono::seconds(100);
  const std::string runStart = std::to_string(std::time(nullptr) - 100);
  const struct {
    std::string kept;
    std::vector<std::string> removal;
  } cases[] = {
      {"4242 " + runStart + "\n", {flush, "-X 4242"}},
      {"4242 " + std::to_string(std::time(nullptr) - 50) + "\n", {flush}},  // pf started again since
      {"4242\n", {flush}},                                                  // when is not known
      {"4242 " + runStart, {flush}},                                        // not written whole
      {"42 42 42\n", {flush}},
      {"\n", {flush}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    test::writeFile(settings.run + "/pf.token", c.kept);
    const std::size_t before = calls(kPfctl).size();
    firewall::makeBackend(settings, tools.runner())->remove();
    const std::vector<std::string> all = calls(kPfctl);
    EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.removal);
    EXPECT_FALSE(fs::exists(settings.run + "/pf.token"));
  }
}

TEST_F(FirewallCommands, RemoveFlushesThenGivesTheTokenBack) {
  firewall::Backend& b = pf();
  b.load(killSwitchOn);
  test::LogCapture capture;
  b.remove();
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load(), flush, "-X " + kToken}));
  b.remove();  // given back once
  EXPECT_EQ(calls(kPfctl).back(), flush);

  b.load(killSwitchOn);  // a new connected period takes a new reference
  EXPECT_EQ(calls(kPfctl).end()[-2], "-E");
}

TEST_F(FirewallCommands, RemoveWithoutATokenOnlyFlushes) {
  pf().remove();
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{flush}));
  EXPECT_FALSE(fs::exists(settings.run + "/pf.rules"));
}

TEST_F(FirewallCommands, TokenIsTheDigitsAfterTheFirstMarker) {
  struct Case {
    Outcome<ToolResult> enabled;
    std::optional<std::string> token;
  };
  const auto printed = [](std::string output, int status = 0) {
    return ToolResult{status, std::move(output)};
  };
  // The marker is "Token : " with the space before the colon, and the token ends at the first
  // character that is no digit: "12ab34" gives 12, while "Token: 5" gives none.
  const std::vector<Case> cases{
      {printed("No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\nToken : 987654\n"),
       "987654"},
      {printed("Token : 12ab34\n"), "12"},
      {printed("Token : 1\nToken : 2\n"), "1"},
      {printed("Token : 77"), "77"},
      {printed("Token : 31\n", 1), "31"},  // a reference held all the same
      {printed("pf enabled\n"), std::nullopt},
      {printed("Token : \n"), std::nullopt},
      {printed("Token: 5\n"), std::nullopt},
      {printed(""), std::nullopt},
      {Failure{"Token : 6 of a launch that failed"}, std::nullopt},
  };
  firewall::Backend& b = pf();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled ? c.enabled->output : c.enabled.error());
    enabled = c.enabled;
    b.load(killSwitchOn);
    b.remove();
    // The flush comes before -X, so it is the last call exactly when no token was found.
    EXPECT_EQ(calls(kPfctl).back(), c.token ? "-X " + *c.token : flush);
  }
}

// pf enabled and the rules loaded: a pfctl that printed no token leaves the daemon holding no
// reference, which is no failure.
TEST_F(FirewallCommands, AnEnableThatPrintsNoTokenIsNoFailure) {
  enabled = ToolResult{0, "pf enabled\n"};
  firewall::Backend& b = pf();
  EXPECT_THAT(b.load(killSwitchOn), test::Succeeds());
  EXPECT_EQ(pfRules(), kRulesOn);
  EXPECT_FALSE(fs::exists(settings.run + "/pf.token"));
  EXPECT_THAT(b.load(killSwitchOn), test::Succeeds());
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load(), "-E", load()})) << "asked again";
}

TEST_F(FirewallCommands, WithoutATokenTheNextLoadEnablesAgain) {
  enabled = ToolResult{0, "pfctl: pf already enabled\n"};
  firewall::Backend& b = pf();
  b.load(killSwitchOn);
  b.load(killSwitchOn);
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load(), "-E", load()}));
  b.remove();
  EXPECT_EQ(calls(kPfctl).back(), flush);
}

TEST_F(FirewallCommands, RulesFileIsReplacedWholeAndNoTemporaryStays) {
  firewall::Backend& b = pf();
  // Longer than the new rules, so that writing over the old file in place without cutting it would
  // leave a tail of # signs.
  test::writeFile(settings.run + "/pf.rules", std::string(4096, '#') + "\n");
  b.load(killSwitchOn);
  EXPECT_EQ(pfRules(), kRulesOn);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings.run)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pf.rules", "pf.token"}));
}

TEST_F(FirewallCommands, AFailedLoadFailsWithItsReason) {
  for (const auto& c : loadFailures()) {
    SCOPED_TRACE(c.name);
    // Undoes the break of the previous case, so that each reason comes from one fault alone.
    mendLoads();
    firewall::Backend& b = pf();
    c.breakIt();
    const Outcome<> loaded = b.load(killSwitchOn);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.reason);
  }
}

// The reference stays held while the rules may still be loaded, so that a later removal gives it back.
TEST_F(FirewallCommands, AFailedFlushFailsAndKeepsTheReference) {
  firewall::Backend& b = pf();
  b.load(killSwitchOn);
  failing = {"-a"};
  const Outcome<> removed = b.remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "pfctl -a failed with status 1: pfctl: -a refused");
  EXPECT_THAT(test::readFile(settings.run + "/pf.token"), ::testing::MatchesRegex(kToken + " [0-9]+\n"));
  failing.clear();
  EXPECT_TRUE(b.remove());
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load(), flush, flush, "-X " + kToken}));
}

}  // namespace
}  // namespace quillmar
