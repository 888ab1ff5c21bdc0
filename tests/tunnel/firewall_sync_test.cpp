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
class TunnelFirewall : public test::PfctlStandin {
 protected:
  // Each call replaces the tunnel with one that remembers no token and owes no removal. A
  // reference from an earlier call is then dangling.
  Tunnel& pfTunnel() {
    engine = std::make_unique<Tunnel>(settings, tools.runner());
    return *engine;
  }

  std::unique_ptr<Tunnel> engine;
};

TunnelState connected(bool killswitch) {
  return Connected{
      .connection = {.serverIP = "203.0.113.7", .cfg = std::make_shared<const std::string>("{}")},
      .killswitch = killswitch};
}
const TunnelState connectedWithKillSwitch = connected(true);

TEST_F(TunnelFirewall, SyncWhileNotWantedDoesWhatRemoveDoes) {
  Tunnel& e = pfTunnel();
  enabled = ToolResult{0, "Token : 42\n"};
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::applyRules(e);
  test::writeFile(settings.run + "/pf.rules", "old rules\n");
  TunnelProbe::set(e, Disconnected{.killswitch = true});
  test::LogCapture capture;
  TunnelProbe::applyRules(e);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load(), flush, "-X 42"}));
  EXPECT_EQ(pfRules(), "old rules\n");
}

TEST_F(TunnelFirewall, EachSyncLogsOneLineForTheKillSwitchItRead) {
  Tunnel& e = pfTunnel();
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    TunnelProbe::set(e, connected(on));
    test::LogCapture capture;
    TunnelProbe::applyRules(e);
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
    Tunnel& e = pfTunnel();
    TunnelProbe::set(e, connected(false));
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
TEST_F(TunnelFirewall, AFailedRemovalIsTriedAgainByTheWatchdogUntilItWorks) {
  Tunnel& e = pfTunnel();
  TunnelProbe::set(e, connectedWithKillSwitch);
  TunnelProbe::applyRules(e);
  failing = {"-a"};
  test::LogCapture capture;
  e.disconnect();
  EXPECT_TRUE(e.rulesLeft());
  e.watchdog();
  e.watchdog();
  EXPECT_EQ(calls(kPfctl), (std::vector<std::string>{"-E", load(), flush, flush, flush}));
  failing.clear();
  e.watchdog();
  EXPECT_FALSE(e.rulesLeft());
  e.watchdog();
  EXPECT_EQ(calls(kPfctl),
            (std::vector<std::string>{"-E", load(), flush, flush, flush, flush, "-X " + kToken}));
  EXPECT_THAT(capture.text(),
              ::testing::MatchesRegex("[0-9T:-]+Z firewall rules not removed, trying again: pfctl -a "
                                      "failed with status 1: pfctl: -a refused\n"
                                      "[0-9T:-]+Z disconnected\n"
                                      "[0-9T:-]+Z firewall rules removed\n"));
}

}  // namespace
}  // namespace quillmar
