#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/harmless.hpp"
#include "support/log_capture.hpp"
#include "support/outcome_matchers.hpp"
#include "support/pf_kernel.hpp"
#include "support/pfctl_standin.hpp"
#include "support/support.hpp"
#include "support/tunnel_probe.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

using test::kPfctl;
using test::kToken;

// A tunnel whose firewall is the pf backend against the recording pfctl.
class TunnelFirewall : public test::PfctlStandin {
 protected:
  Tunnel& pfTunnel() {
    made = std::make_unique<Tunnel>(settings, tools.runner());
    return *made;
  }

  std::unique_ptr<Tunnel> made;
};

TunnelState connected(bool killswitch) {
  return Connected{
      .connection = {.serverIP = "203.0.113.7", .cfg = std::make_shared<const std::string>("{}")},
      .killswitch = killswitch};
}
const TunnelState connectedWithKillSwitch = connected(true);

TEST_F(TunnelFirewall, RulesOfADisconnectedStateAreWhatRemoveLeaves) {
  Tunnel& tunnel = pfTunnel();
  enabled = ToolResult{0, "Token : 42\n"};
  TunnelProbe::set(tunnel, connectedWithKillSwitch);
  TunnelProbe::applyRules(tunnel);
  test::writeFile(settings.run + "/pf.rules", "old rules\n");
  TunnelProbe::set(tunnel, Disconnected{.killswitch = true});
  test::LogCapture capture;
  TunnelProbe::applyRules(tunnel);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load(), flush, "-X 42"}));
  EXPECT_EQ(pfRules(), "old rules\n");
}

TEST_F(TunnelFirewall, EachLoadLogsOneLineForTheKillSwitchItRead) {
  Tunnel& tunnel = pfTunnel();
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    TunnelProbe::set(tunnel, connected(on));
    test::LogCapture capture;
    TunnelProbe::applyRules(tunnel);
    const std::string err = capture.text();
    EXPECT_THAT(err, ::testing::MatchesRegex(on ? "[0-9T:-]+Z pf: ipv6 refused \\+ kill switch on\n"
                                                : "[0-9T:-]+Z pf: ipv6 refused\n"));
  }
}

// Whatever fails, nothing claims the rules in force: no "pf:" line, and the refusal of the request.
TEST_F(TunnelFirewall, AFailedLoadIsRefusedAndLoggedWithItsReason) {
  for (const auto& c : loadFailures()) {
    SCOPED_TRACE(c.name);
    mendLoads();
    Tunnel& tunnel = pfTunnel();
    TunnelProbe::set(tunnel, connected(false));
    c.breakIt();
    test::LogCapture capture;
    EXPECT_THAT(tunnel.setKillswitch(true), test::FailsWith("Kill switch could not be set"));
    EXPECT_FALSE(tunnel.status().killswitch) << "the rules of before are in force";
    EXPECT_THAT(capture.text(),
                ::testing::MatchesRegex(
                    "[0-9T:-]+Z firewall rules not loaded, those of before stay: " + c.reason + "\n"));
  }
}

// A removal that fails stays owed: each watchdog round tries again until one works.
TEST_F(TunnelFirewall, AFailedRemovalIsTriedAgainByTheWatchdogUntilItWorks) {
  Tunnel& tunnel = pfTunnel();
  TunnelProbe::set(tunnel, connectedWithKillSwitch);
  TunnelProbe::applyRules(tunnel);
  failing = {"-a"};
  test::LogCapture capture;
  tunnel.disconnect();
  EXPECT_TRUE(tunnel.rulesLeft());
  tunnel.watchdog();
  tunnel.watchdog();
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load(), flush, flush, flush}));
  failing.clear();
  tunnel.watchdog();
  EXPECT_FALSE(tunnel.rulesLeft());
  tunnel.watchdog();
  EXPECT_EQ(calls(kPfctl),
            (std::vector<std::string>{"-E", load(), flush, flush, flush, flush, "-X " + kToken}));
  EXPECT_THAT(capture.text(),
              ::testing::MatchesRegex("[0-9T:-]+Z firewall rules not removed, trying again: pfctl -a "
                                      "failed with status 1: pfctl: -a refused\n"
                                      "[0-9T:-]+Z disconnected\n"
                                      "[0-9T:-]+Z firewall rules removed\n"));
}

// A tunnel whose firewall is the pf backend against the stand-in that keeps pf's state.
class TunnelOnPf : public ::testing::Test {
 protected:
  TunnelOnPf() { std::filesystem::create_directories(s.run); }

  static Settings pfSettings(const std::filesystem::path& dir) {
    Settings s = test::harmlessSettings(dir);
    s.firewall = FirewallKind::pf;
    s.tools.pfctl = test::installPfKernel(dir);
    return s;
  }

  // pfctl's command `-letter` fails, or first takes `seconds`, until mended.
  void breakCommand(char letter) {
    test::writeFile(dir.path() / "pf" / ("fail-" + std::string(1, letter)), "");
  }
  void slowCommand(char letter, int seconds) {
    test::writeFile(dir.path() / "pf" / ("slow-" + std::string(1, letter)), std::to_string(seconds) + "\n");
  }
  void mend() {
    for (const char* name : {"fail-a", "fail-E", "slow-a"}) std::filesystem::remove(dir.path() / "pf" / name);
  }
  bool killSwitchRulesLoaded() const { return kernel.anchor().find("block drop out") != std::string::npos; }

  test::TempDir dir;
  Settings s = pfSettings(dir.path());
  test::PfKernel kernel{dir.path() / "pf"};
  Tunnel tunnel{s, runTool};
};

// Only rules in force are claimed: while a kill-switch change loads, the status reports the state
// of before, whether the load then works or fails.
TEST_F(TunnelOnPf, DuringALoadTheStatusReportsTheStateOfBefore) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the load fails" : "the load works");
    mend();
    TunnelProbe::set(tunnel, connected(false));
    ASSERT_THAT(TunnelProbe::applyRules(tunnel), test::Succeeds());
    slowCommand('a', 1);
    if (fails) breakCommand('a');

    std::atomic<bool> answered{false};
    Answer<bool> answer = Refusal{"none yet"};
    std::thread request([&] {
      answer = tunnel.setKillswitch(true);
      answered = true;
    });
    int reads = 0, claimed = 0;
    while (!answered) {
      claimed += tunnel.status().killswitch;
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    request.join();

    EXPECT_GT(reads, 10);
    EXPECT_EQ(claimed, 0) << "of " << reads << " reads during the load";
    if (fails)
      EXPECT_THAT(answer, test::FailsWith(KILLSWITCH_NOT_SET));
    else
      EXPECT_THAT(answer, test::SucceedsWith(true));
    EXPECT_EQ(tunnel.status().killswitch, !fails);
    EXPECT_EQ(killSwitchRulesLoaded(), !fails);
  }
}

// A change that pf refuses at any step leaves the rules of before in the anchor, as the status
// says: the rules are replaced only once pf is enabled for them.
TEST_F(TunnelOnPf, ARefusedChangeLeavesTheRulesOfBefore) {
  const struct {
    const char* name;
    char refused;
  } cases[] = {{"pf refuses to enable", 'E'}, {"pf refuses the rules", 'a'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mend();
    TunnelProbe::set(tunnel, connected(false));
    ASSERT_THAT(TunnelProbe::applyRules(tunnel), test::Succeeds());
    const std::string before = kernel.anchor();
    kernel.other("-d");  // so that the next load must enable pf again
    breakCommand(c.refused);

    EXPECT_THAT(tunnel.setKillswitch(true), test::FailsWith(KILLSWITCH_NOT_SET));
    EXPECT_FALSE(tunnel.status().killswitch);
    EXPECT_EQ(kernel.anchor(), before);
    EXPECT_FALSE(killSwitchRulesLoaded());

    mend();
    EXPECT_THAT(tunnel.setKillswitch(true), test::SucceedsWith(true));
    EXPECT_TRUE(killSwitchRulesLoaded());
    EXPECT_TRUE(kernel.enabled());
    EXPECT_EQ(kernel.references(), 1);
    tunnel.disconnect();
    EXPECT_EQ(kernel.references(), 0);
  }
}

// A daemon that ends without a stop leaves its anchor and its reference behind, and the kept
// state asks for the kill switch: the next one loads the block over the rules without flushing
// them first, holds the same reference, and gives it back at the disconnect.
TEST_F(TunnelOnPf, AStartAfterACrashTakesOverTheRulesAndTheReferenceOfTheRunBefore) {
  TunnelProbe::set(tunnel, connectedWithKillSwitch);
  ASSERT_THAT(TunnelProbe::applyRules(tunnel), test::Succeeds());
  ASSERT_EQ(kernel.references(), 1);
  const nlohmann::json killswitch = {{"killswitch", true}};
  const KeptState crashed{
      .connection =
          WantedConnection{.iid = "install-1", .loc = "de-fra", .opts = Opts::from(&killswitch), .since = 5},
      .killswitch = true,
      .failedResumes = 0};
  ASSERT_TRUE(replaceFile(s.run + "/" + KEPT_STATE_FILE, renderKeptState(crashed), 0600));

  Tunnel next(s, runTool);
  EXPECT_TRUE(next.takeOver());
  EXPECT_EQ(next.status(),
            (TunnelStatus{.phase = Phase::restarting, .since = 5, .loc = "de-fra", .killswitch = true}));
  EXPECT_TRUE(killSwitchRulesLoaded());
  EXPECT_EQ(kernel.anchor().find("203.0.113.7"), std::string::npos) << "no server is let out yet";
  EXPECT_EQ(kernel.references(), 1);

  next.resume();  // the server list cannot be reached
  EXPECT_EQ(next.status().phase, Phase::blocking);
  EXPECT_TRUE(killSwitchRulesLoaded());
  EXPECT_EQ(kernel.references(), 1);
  next.disconnect();
  EXPECT_EQ(kernel.references(), 0);
  EXPECT_FALSE(kernel.enabled());
  EXPECT_FALSE(killSwitchRulesLoaded());
  // The disconnect ends the tries of a resume that found no server list, too.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  test::LogCapture capture;
  next.watchdog();
  EXPECT_EQ(next.status().phase, Phase::disconnected);
  EXPECT_EQ(capture.text(), "");
}

// An end for a restart stops the engine and leaves the anchor and its one reference to the next
// start, which takes them over as after a crash; the status says restarting meanwhile.
TEST_F(TunnelOnPf, AnEndForARestartLeavesTheRulesAndTheReference) {
  TunnelProbe::set(tunnel, connectedWithKillSwitch);
  ASSERT_THAT(TunnelProbe::applyRules(tunnel), test::Succeeds());
  ASSERT_EQ(kernel.references(), 1);
  tunnel.leaveForRestart();
  EXPECT_EQ(tunnel.status().phase, Phase::restarting);
  EXPECT_TRUE(tunnel.status().killswitch);
  EXPECT_TRUE(killSwitchRulesLoaded());
  EXPECT_NE(kernel.anchor().find("203.0.113.7"), std::string::npos) << "the connection's rules stay";
  EXPECT_TRUE(kernel.enabled());
  EXPECT_EQ(kernel.references(), 1);
}

// Lockdown blocks whatever has no connection up, through one reference of pf's: set only once its
// block is in force, kept by a disconnect and the kill switch's off, reloaded by the watchdog after
// a block that did not load, taken over by the next start, and lifted with everything by its off.
TEST_F(TunnelOnPf, LockdownBlocksWhateverHasNoConnectionUp) {
  breakCommand('a');
  EXPECT_THAT(tunnel.setLockdown(true), test::FailsWith(LOCKDOWN_NOT_SET));
  EXPECT_FALSE(tunnel.lockdown());
  EXPECT_EQ(tunnel.status().phase, Phase::disconnected);
  EXPECT_FALSE(killSwitchRulesLoaded());
  mend();

  EXPECT_THAT(tunnel.setLockdown(true), test::SucceedsWith(true));
  EXPECT_TRUE(tunnel.lockdown());
  EXPECT_EQ(tunnel.status(), (TunnelStatus{.phase = Phase::blocking, .killswitch = true}));
  EXPECT_TRUE(killSwitchRulesLoaded());
  EXPECT_EQ(kernel.references(), 1);
  EXPECT_THAT(tunnel.setKillswitch(false), test::SucceedsWith(true));
  tunnel.disconnect();
  EXPECT_EQ(tunnel.status().phase, Phase::blocking);
  EXPECT_TRUE(killSwitchRulesLoaded());

  // A connection's rules stay when the block that follows it does not load.
  TunnelProbe::set(tunnel, connectedWithKillSwitch);
  ASSERT_THAT(TunnelProbe::applyRules(tunnel), test::Succeeds());
  breakCommand('a');
  tunnel.disconnect();
  EXPECT_EQ(tunnel.status().phase, Phase::disconnected);
  EXPECT_NE(kernel.anchor().find("203.0.113.7"), std::string::npos);
  mend();
  tunnel.watchdog();
  EXPECT_EQ(tunnel.status().phase, Phase::blocking);
  EXPECT_EQ(kernel.anchor().find("203.0.113.7"), std::string::npos);
  EXPECT_EQ(kernel.references(), 1);

  const KeptState kept = readKeptState(s.run + "/" + KEPT_STATE_FILE);
  EXPECT_TRUE(kept.lockdown);
  EXPECT_TRUE(kept.blockAfterEnd());
  EXPECT_FALSE(kept.connection);
  Tunnel next(s, runTool);
  EXPECT_FALSE(next.takeOver());
  EXPECT_TRUE(next.lockdown());
  EXPECT_EQ(next.status(), (TunnelStatus{.phase = Phase::blocking, .killswitch = true}));
  EXPECT_EQ(kernel.references(), 1);

  EXPECT_THAT(next.setLockdown(false), test::SucceedsWith(false));
  EXPECT_EQ(next.status().phase, Phase::disconnected);
  EXPECT_FALSE(killSwitchRulesLoaded());
  EXPECT_EQ(kernel.references(), 0);
  EXPECT_FALSE(readKeptState(s.run + "/" + KEPT_STATE_FILE).blockAfterEnd());
}

// Turned on while connected without the kill switch, lockdown puts it on first; off, it leaves
// the connection as it is, with the kill switch, which the user may then turn off.
TEST_F(TunnelOnPf, LockdownPutsTheKillSwitchOnAConnection) {
  TunnelProbe::set(tunnel, connected(false));
  ASSERT_THAT(TunnelProbe::applyRules(tunnel), test::Succeeds());
  breakCommand('a');
  EXPECT_THAT(tunnel.setLockdown(true), test::FailsWith(LOCKDOWN_NOT_SET));
  EXPECT_FALSE(tunnel.status().killswitch);
  mend();
  EXPECT_THAT(tunnel.setLockdown(true), test::SucceedsWith(true));
  EXPECT_EQ(tunnel.status().phase, Phase::connected);
  EXPECT_TRUE(tunnel.status().killswitch);
  EXPECT_TRUE(killSwitchRulesLoaded());
  EXPECT_THAT(tunnel.setLockdown(false), test::SucceedsWith(false));
  EXPECT_EQ(tunnel.status().phase, Phase::connected);
  EXPECT_TRUE(killSwitchRulesLoaded());
  EXPECT_THAT(tunnel.setKillswitch(false), test::SucceedsWith(false));
  EXPECT_FALSE(killSwitchRulesLoaded());
}

}  // namespace
}  // namespace quillmar
