/*
 * Checks the state a tunnel reports and keeps, without a real connection. Each test gets a fresh
 * tunnel whose tool calls go to a recorder. State is either planted and read back through a probe
 * or changed by the public calls, then compared with what status reports.
 */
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
class TunnelState : public ::testing::Test {
 protected:
  TunnelState() { std::filesystem::create_directories(s.run); }

  // Declaration order matters: the settings need the directory's path, and the tunnel needs both
  // settings and recorder. Destruction runs in reverse, so the tunnel goes first.
  test::TempDir dir;
  Settings s = test::harmlessSettings(dir.path());
  test::ToolRecorder tools;
  Tunnel tunnel{s, tools.runner()};
};

TEST_F(TunnelState, StatusOfAFreshEngine) {
  EXPECT_EQ(tunnel.status(),
            (TunnelStatus{.phase = Phase::disconnected, .since = 0, .loc = "", .killswitch = false}));
}

TEST_F(TunnelState, StatusShowsTheConnectionAndDisconnectClearsAllButTheFirewallChoices) {
  // Every field gets a non-default value, so a cleared field can be told from one that was never
  // set.
  TunnelProbe::set(tunnel, {.want = true,
                            .since = 1700000000,
                            .loc = "de-fra",
                            .blocked = true,
                            .killswitch = true,
                            .serverIP = "203.0.113.7",
                            .lan = true,
                            .cfg = std::make_shared<const std::string>("{}")});
  // The connection is wanted although connect was never called, which status reports as
  // restarting.
  EXPECT_EQ(
      tunnel.status(),
      (TunnelStatus{.phase = Phase::restarting, .since = 1700000000, .loc = "de-fra", .killswitch = true}));

  tunnel.disconnect();
  const ConnectionState after = TunnelProbe::state(tunnel);
  EXPECT_FALSE(after.want);
  EXPECT_EQ(after.since, 0);
  EXPECT_EQ(after.loc, "");
  EXPECT_FALSE(after.blocked);
  EXPECT_EQ(after.cfg, nullptr);
  EXPECT_TRUE(after.killswitch);
  EXPECT_EQ(after.serverIP, "203.0.113.7");
  EXPECT_TRUE(after.lan);
}

TEST_F(TunnelState, SetKillswitchRepliesTheValueAndStatusShowsIt) {
  // The second true checks switching on again after off, not just from the initial state.
  for (const bool on : {true, false, true}) {
    EXPECT_THAT(tunnel.setKillswitch(on), test::SucceedsWith(on)) << on;
    EXPECT_EQ(tunnel.status().killswitch, on);
    EXPECT_EQ(tunnel.status().phase, Phase::disconnected);
  }
}

}  // namespace
}  // namespace quillmar
