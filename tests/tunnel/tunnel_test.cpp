#include "tunnel/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/harmless.hpp"
#include "support/outcome_matchers.hpp"
#include "support/support.hpp"
#include "support/tool_recorder.hpp"
#include "support/tunnel_probe.hpp"

namespace quillmar {
namespace {

// A tunnel whose tools are only recorded.
class TunnelStates : public ::testing::Test {
 protected:
  TunnelStates() { std::filesystem::create_directories(s.run); }

  // Declaration order matters: the settings need the directory's path, and the tunnel needs both
  // settings and recorder. Destruction runs in reverse, so the tunnel goes first.
  test::TempDir dir;
  Settings s = test::harmlessSettings(dir.path());
  test::ToolRecorder tools;
  Tunnel tunnel{s, tools.runner()};
};

TEST_F(TunnelStates, StatusOfAFreshTunnel) {
  EXPECT_EQ(tunnel.status(),
            (TunnelStatus{.phase = Phase::disconnected, .since = 0, .loc = "", .killswitch = false}));
}

TEST_F(TunnelStates, StatusShowsTheConnectionAndDisconnectClearsAllButTheFirewallChoices) {
  TunnelProbe::set(tunnel, Restarting{.connection = {.since = 1700000000,
                                                     .loc = "de-fra",
                                                     .serverIP = "203.0.113.7",
                                                     .lan = true,
                                                     .cfg = std::make_shared<const std::string>("{}")},
                                      .killswitch = true});
  EXPECT_EQ(
      tunnel.status(),
      (TunnelStatus{.phase = Phase::restarting, .since = 1700000000, .loc = "de-fra", .killswitch = true}));

  tunnel.disconnect();
  // The connection goes, with its configuration, its server and its LAN choice; the kill switch's
  // setting stays.
  const TunnelState after = TunnelProbe::state(tunnel);
  ASSERT_TRUE(std::holds_alternative<Disconnected>(after));
  EXPECT_TRUE(std::get<Disconnected>(after).killswitch);
  EXPECT_EQ(tunnel.status(),
            (TunnelStatus{.phase = Phase::disconnected, .since = 0, .loc = "", .killswitch = true}));
}

TEST_F(TunnelStates, SetKillswitchRepliesTheValueAndStatusShowsIt) {
  for (const bool on : {true, false, true}) {
    EXPECT_THAT(tunnel.setKillswitch(on), test::SucceedsWith(on)) << on;
    EXPECT_EQ(tunnel.status().killswitch, on);
    EXPECT_EQ(tunnel.status().phase, Phase::disconnected);
  }
}

}  // namespace
}  // namespace quillmar
