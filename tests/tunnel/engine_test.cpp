/*
 * Checks the replies an Engine gives about its state, and which fields a disconnect clears. No
 * connection is made: EngineProbe puts a state in place and reads it back, while the tool runner
 * merely records what it is asked to run. Each test has a fresh engine and directory.
 */
#include "tunnel/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/engine_probe.hpp"
#include "support/harmless.hpp"
#include "support/support.hpp"
#include "support/tool_recorder.hpp"

namespace quillmar {
namespace {

// An engine whose tools are only recorded.
class EngineState : public ::testing::Test {
 protected:
  EngineState() { std::filesystem::create_directories(s.run); }

  // The engine is built from the settings and the recorder, so both are declared before it and
  // outlive it.
  test::TempDir dir;
  Settings s = test::harmlessSettings(dir.path());
  test::ToolRecorder tools;
  Engine engine{s, tools.runner()};
};

TEST_F(EngineState, StatusOfAFreshEngine) {
  // The whole reply is compared, so an added or missing key fails as well as a wrong value.
  EXPECT_EQ(engine.status(), (Reply{{"ok", true},
                                    {"connected", false},
                                    {"since", 0},
                                    {"loc", ""},
                                    {"blocked", false},
                                    {"killswitch", false},
                                    {"version", "1.0.3"}}));
}

TEST_F(EngineState, StatusShowsTheConnectionAndDisconnectClearsAllButTheFirewallChoices) {
  EngineProbe::set(engine, {.want = true,
                            .since = 1700000000,
                            .loc = "de-fra",
                            .blocked = true,
                            .killswitch = true,
                            .serverIP = "203.0.113.7",
                            .lan = true,
                            .cfg = std::make_shared<const std::string>("{}")});
  // connected follows want and stays true while blocked is set too.
  EXPECT_EQ(engine.status(), (Reply{{"ok", true},
                                    {"connected", true},
                                    {"since", 1700000000},
                                    {"loc", "de-fra"},
                                    {"blocked", true},
                                    {"killswitch", true},
                                    {"version", "1.0.3"}}));

  EXPECT_EQ(engine.disconnect(), okReply());
  // The state is read through the probe because status() does not show serverIP, lan or cfg.
  const ConnectionState after = EngineProbe::state(engine);
  EXPECT_FALSE(after.want);
  EXPECT_EQ(after.since, 0);
  EXPECT_EQ(after.loc, "");
  EXPECT_FALSE(after.blocked);
  EXPECT_EQ(after.cfg, nullptr);
  EXPECT_TRUE(after.killswitch);
  EXPECT_EQ(after.serverIP, "203.0.113.7");
  EXPECT_TRUE(after.lan);
}

TEST_F(EngineState, SetKillswitchRepliesTheValueAndStatusShowsIt) {
  // The second true shows that the switch can be turned on again after it was off; meanwhile
  // connected stays false.
  for (const bool on : {true, false, true}) {
    EXPECT_EQ(engine.setKillswitch(on), (Reply{{"ok", true}, {"on", on}})) << on;
    EXPECT_EQ(engine.status()["killswitch"], on);
    EXPECT_EQ(engine.status()["connected"], false);
  }
}

}  // namespace
}  // namespace quillmar
