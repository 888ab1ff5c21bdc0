#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "firewall/firewall.hpp"
#include "support/log_capture.hpp"
#include "support/outcome_matchers.hpp"
#include "support/support.hpp"
#include "support/tool_recorder.hpp"
#include "support/tunnel_probe.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "12345678901234567890";
const std::string kRulesOn =
    "pass quick on lo0 all\n"
    "block return out quick inet6 all\n"
    "pass out quick inet proto udp from any port 68 to any port 67\n"
    "pass out quick inet to 203.0.113.7\n"
    "block drop out quick all\n";
const std::string kRulesOff =
    "pass quick on lo0 all\n"
    "block return out quick inet6 all\n";

const std::string kPfctl = "/stand-in/pfctl";

// pfctl stood in for: each call is recorded with a copy of the file it is asked to load, pfctl -E
// gives `enabled`, and a call whose first argument is in `failing` exits 1 with a reason.
class FirewallCommands : public ::testing::Test {
 protected:
  FirewallCommands() : settings(settingsFor(dir.str())) {
    settings.tools.pfctl = kPfctl;
    fs::create_directories(settings.run);
  }

  Outcome<ToolResult> answer(const test::ToolRecorder::Call& call) {
    const auto& args = call.args;
    if (failing.count(args.front()))
      return ToolResult{1, "pfctl: " + args.front() + " refused\nsecond line\n"};
    if (args.size() >= 2 && args[args.size() - 2] == "-f") loaded[call.path] = test::readFile(args.back());
    if (args == std::vector<std::string>{"-E"}) return enabled;
    return ToolResult{0, ""};
  }

  std::vector<std::string> calls(const std::string& tool) const { return tools.callsOf(tool); }
  std::string pfRules() { return test::readFile(settings.run + "/pf.rules"); }

  std::string load() { return "-a com.apple/250.Quillmar -f " + settings.run + "/pf.rules"; }
  const std::string flush = "-a com.apple/250.Quillmar -F all";

  Tunnel& pfEngine() {
    settings.firewall = FirewallKind::pf;
    engine = std::make_unique<Tunnel>(settings, tools.runner());
    return *engine;
  }

  test::TempDir dir;
  Settings settings;
  Outcome<ToolResult> enabled = ToolResult{0, "pf enabled\nToken : " + kToken + "\n"};
  std::map<std::string, std::string> loaded;  // by tool
  std::set<std::string> failing;
  test::ToolRecorder tools{[this](const test::ToolRecorder::Call& call) { return answer(call); }};
  std::unique_ptr<Tunnel> engine;
};

ConnectionState fields(bool want, bool killswitch, bool lan = false) {
  return {.want = want, .killswitch = killswitch, .serverIP = "203.0.113.7", .lan = lan, .cfg = nullptr};
}
const ConnectionState connectedWithKillSwitch = fields(true, true);

TEST_F(FirewallCommands, FirstSyncWritesLoadsAndEnables) {
  Tunnel& e = pfEngine();
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::syncFirewall(e);
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{load(), "-E"}));
  EXPECT_EQ(loaded[kPfctl], kRulesOn);  // written before the load ran
  EXPECT_EQ(pfRules(), kRulesOn);
}

// Another program's pfctl -d drops every reference: the one held may be dead by now.
TEST_F(FirewallCommands, EachSyncTakesANewReferenceBeforeItGivesBackTheOneBefore) {
  Tunnel& e = pfEngine();
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::syncFirewall(e);
  EXPECT_EQ(test::readFile(settings.run + "/pf.token"), kToken + "\n");
  TunnelProbe::set(e, fields(true, false));
  enabled = ToolResult{0, "Token : 999\n"};
  TunnelProbe::syncFirewall(e);
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{load(), "-E", load(), "-E", "-X " + kToken}));
  EXPECT_EQ(pfRules(), kRulesOff);
  EXPECT_EQ(test::readFile(settings.run + "/pf.token"), "999\n");
  e.removeFirewall();
  EXPECT_EQ(calls(kPfctl).back(), "-X 999");
  EXPECT_FALSE(fs::exists(settings.run + "/pf.token"));
}

TEST_F(FirewallCommands, ATokenAnEarlierRunKeptIsGivenBackByTheFirstRemoval) {
  const struct {
    const char* kept;
    std::vector<std::string> removal;
  } cases[] = {
      {"4242\n", {flush, "-X 4242"}},
      {"4242", {flush}},  // not written whole
      {"42 42\n", {flush}},
      {"\n", {flush}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    test::writeFile(settings.run + "/pf.token", c.kept);
    test::ToolRecorder recorder;
    settings.firewall = FirewallKind::pf;
    Tunnel e(settings, recorder.runner());
    e.removeFirewall();
    EXPECT_EQ(recorder.callsOf(kPfctl), c.removal);
    EXPECT_FALSE(fs::exists(settings.run + "/pf.token"));
  }
}

TEST_F(FirewallCommands, RemoveFlushesThenGivesTheTokenBack) {
  Tunnel& e = pfEngine();
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::syncFirewall(e);
  test::LogCapture capture;
  e.removeFirewall();
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{load(), "-E", flush, "-X " + kToken}));
  e.removeFirewall();  // given back once
  EXPECT_EQ(calls(kPfctl).back(), flush);

  TunnelProbe::syncFirewall(e);  // a new connected period takes a new reference
  EXPECT_EQ(calls(kPfctl).back(), "-E");
}

TEST_F(FirewallCommands, RemoveWithoutATokenOnlyFlushes) {
  Tunnel& e = pfEngine();
  e.removeFirewall();
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{flush}));
  EXPECT_FALSE(fs::exists(settings.run + "/pf.rules"));
}

TEST_F(FirewallCommands, SyncWhileNotWantedDoesWhatRemoveDoes) {
  Tunnel& e = pfEngine();
  enabled = ToolResult{0, "Token : 42\n"};
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::syncFirewall(e);
  test::writeFile(settings.run + "/pf.rules", "old rules\n");
  TunnelProbe::set(e, fields(false, true, true));
  test::LogCapture capture;
  TunnelProbe::syncFirewall(e);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{load(), "-E", flush, "-X 42"}));
  EXPECT_EQ(pfRules(), "old rules\n");
}

TEST_F(FirewallCommands, EachSyncLogsOneLineForTheKillSwitchItRead) {
  Tunnel& e = pfEngine();
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    TunnelProbe::set(e, fields(true, on));
    test::LogCapture capture;
    TunnelProbe::syncFirewall(e);
    const std::string err = capture.text();
    EXPECT_THAT(err, ::testing::MatchesRegex(on ? "[0-9T:-]+Z pf: ipv6 refused \\+ kill switch on\n"
                                                : "[0-9T:-]+Z pf: ipv6 refused\n"));
  }
}

TEST_F(FirewallCommands, TokenIsTheDigitsAfterTheFirstMarker) {
  struct Case {
    Outcome<ToolResult> enabled;
    std::optional<std::string> token;
  };
  const auto printed = [](std::string output, int status = 0) {
    return ToolResult{status, std::move(output)};
  };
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
  Tunnel& e = pfEngine();
  TunnelProbe::set(e, connectedWithKillSwitch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled ? c.enabled->output : c.enabled.error());
    enabled = c.enabled;
    TunnelProbe::syncFirewall(e);
    e.removeFirewall();
    EXPECT_EQ(calls(kPfctl).back(), c.token ? "-X " + *c.token : flush);
  }
}

TEST_F(FirewallCommands, WithoutATokenTheNextSyncEnablesAgain) {
  enabled = ToolResult{0, "pfctl: pf already enabled\n"};
  Tunnel& e = pfEngine();
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::syncFirewall(e);
  TunnelProbe::syncFirewall(e);
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{load(), "-E", load(), "-E"}));
  e.removeFirewall();
  EXPECT_EQ(calls(kPfctl).back(), flush);
}

TEST_F(FirewallCommands, RulesFileIsReplacedWholeAndNoTemporaryStays) {
  Tunnel& e = pfEngine();
  test::writeFile(settings.run + "/pf.rules", std::string(4096, '#') + "\n");
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::syncFirewall(e);
  EXPECT_EQ(pfRules(), kRulesOn);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings.run)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pf.rules", "pf.token"}));
}

// Whatever fails, nothing claims the rules in force: no "pf:" line, and the refusal of the request.
TEST_F(FirewallCommands, AFailedLoadIsRefusedAndLoggedWithItsReason) {
  const struct {
    const char* name;
    std::function<void()> breakIt;
    std::string logged;
  } cases[] = {
      {"pfctl refuses the rules", [&] { failing = {"-a"}; },
       "pfctl -a failed with status 1: pfctl: -a refused"},
      {"pfctl refuses to enable", [&] { failing = {"-E"}; },
       "pfctl -E failed with status 1: pfctl: -E refused"},
      {"no token",
       [&] {
         enabled = ToolResult{0, "pf enabled\n"};
       },
       "pfctl -E gave no reference token"},
      {"the rules file cannot be written", [&] { fs::create_directories(settings.run + "/pf.rules.new/x"); },
       settings.run + "/pf.rules could not be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failing.clear();
    enabled = ToolResult{0, "Token : 7\n"};
    fs::remove_all(settings.run + "/pf.rules.new");
    Tunnel& e = pfEngine();
    TunnelProbe::set(e, fields(true, false));
    c.breakIt();
    test::LogCapture capture;
    EXPECT_THAT(e.setKillswitch(true), test::FailsWith("Kill switch could not be set"));
    EXPECT_FALSE(e.status().killswitch) << "the rules of before are in force";
    EXPECT_THAT(capture.text(),
                ::testing::MatchesRegex(
                    "[0-9T:-]+Z firewall rules not loaded, those of before stay: " + c.logged + "\n"));
  }
}

// A removal that fails stays owed: each watchdog round tries again until one works.
TEST_F(FirewallCommands, AFailedRemovalIsTriedAgainByTheWatchdogUntilItWorks) {
  Tunnel& e = pfEngine();
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::syncFirewall(e);
  failing = {"-a"};
  test::LogCapture capture;
  e.disconnect();
  EXPECT_TRUE(e.rulesLeft());
  e.watchdog();
  e.watchdog();
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{load(), "-E", flush, flush, flush}));
  failing.clear();
  e.watchdog();
  EXPECT_FALSE(e.rulesLeft());
  e.watchdog();
  EXPECT_EQ(calls(kPfctl),
            (std::vector<std::string>{load(), "-E", flush, flush, flush, flush, "-X " + kToken}));
  EXPECT_THAT(capture.text(),
              ::testing::MatchesRegex("[0-9T:-]+Z firewall rules not removed, trying again: pfctl -a "
                                      "failed with status 1: pfctl: -a refused\n"
                                      "[0-9T:-]+Z disconnected\n"
                                      "[0-9T:-]+Z firewall rules removed\n"));
}

}  // namespace
}  // namespace quillmar
