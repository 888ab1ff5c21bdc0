#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/outcome_matchers.hpp"
#include "support/pfctl_standin.hpp"
#include "support/support.hpp"
#include "support/tunnel_probe.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

using test::kPfctl;
using test::kToken;

// A tunnel whose firewall is the pf backend against the recording pfctl.
class FirewallCommands : public test::PfctlStandin {
 protected:
  // Each call replaces the tunnel with one that remembers no token and owes no removal. A
  // reference from an earlier call is then dangling.
  Tunnel& pfTunnel() {
    engine = std::make_unique<Tunnel>(settings, tools.runner());
    return *engine;
  }

  std::unique_ptr<Tunnel> engine;
};

// The configuration is null, so the watchdog has no engine to restart and deals with the firewall
// alone.
ConnectionState fields(bool want, bool killswitch, bool lan = false) {
  return {.want = want, .killswitch = killswitch, .serverIP = "203.0.113.7", .lan = lan, .cfg = nullptr};
}
const ConnectionState connectedWithKillSwitch = fields(true, true);

TEST_F(FirewallCommands, SyncWhileNotWantedDoesWhatRemoveDoes) {
  Tunnel& e = pfTunnel();
  enabled = ToolResult{0, "Token : 42\n"};
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::syncFirewall(e);
  // Different text is put in the file so that a rewrite by the second sync would be noticed.
  test::writeFile(settings.run + "/pf.rules", "old rules\n");
  TunnelProbe::set(e, fields(false, true, true));
  test::LogCapture capture;
  TunnelProbe::syncFirewall(e);
  EXPECT_EQ(capture.text(), "");
  // The first sync loads the rules and enables pf; the second flushes them and hands back token
  // 42, read from the output of -E.
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{load(), "-E", flush, "-X 42"}));
  EXPECT_EQ(pfRules(), "old rules\n");
}

TEST_F(FirewallCommands, EachSyncLogsOneLineForTheKillSwitchItRead) {
  Tunnel& e = pfTunnel();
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

// Whatever fails, nothing claims the rules in force: no "pf:" line, and the refusal of the request.
TEST_F(FirewallCommands, AFailedLoadIsRefusedAndLoggedWithItsReason) {
  for (const auto& c : loadFailures()) {
    SCOPED_TRACE(c.name);
    mendLoads();
    Tunnel& e = pfTunnel();
    TunnelProbe::set(e, fields(true, false));
    // Broken only after the state is in place, so the failure hits the load that setKillswitch
    // triggers.
    c.breakIt();
    test::LogCapture capture;
    EXPECT_THAT(e.setKillswitch(true), test::FailsWith("Kill switch could not be set"));
    EXPECT_FALSE(e.status().killswitch) << "the rules of before are in force";
    EXPECT_THAT(capture.text(),
                ::testing::MatchesRegex(
                    "[0-9T:-]+Z firewall rules not loaded, those of before stay: " + c.reason + "\n"));
  }
}

// A removal that fails stays owed: each watchdog round tries again until one works.
TEST_F(FirewallCommands, AFailedRemovalIsTriedAgainByTheWatchdogUntilItWorks) {
  Tunnel& e = pfTunnel();
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::syncFirewall(e);
  // From here on the flush fails, so the disconnect and the two watchdog rounds each add one to
  // the calls.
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
  // The token is released only after a flush has worked, and the last watchdog round adds nothing.
  EXPECT_EQ(calls(kPfctl),
            (std::vector<std::string>{load(), "-E", flush, flush, flush, flush, "-X " + kToken}));
  // Three flushes failed but one line reports it, so repeated rounds do not fill the log.
  EXPECT_THAT(capture.text(),
              ::testing::MatchesRegex("[0-9T:-]+Z firewall rules not removed, trying again: pfctl -a "
                                      "failed with status 1: pfctl: -a refused\n"
                                      "[0-9T:-]+Z disconnected\n"
                                      "[0-9T:-]+Z firewall rules removed\n"));
}

}  // namespace
}  // namespace quillmar
