#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "firewall/firewall.hpp"
#include "support/engine_probe.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "tunnel/engine.hpp"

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

// Stand-ins for pfctl and nft: each records its arguments, one call a line, keeps a copy of the
// file it is asked to load, and pfctl -E prints what "enable-output" holds.
class FirewallCommands : public ::testing::Test {
 protected:
  FirewallCommands() : settings(settingsFor(dir.str())) {
    settings.tools.pfctl = standIn("pfctl");
    settings.tools.nft = standIn("nft");
    fs::create_directories(settings.run);
    enableOutput("pf enabled\nToken : " + kToken + "\n");
  }

  std::string standIn(const std::string& name) {
    const fs::path calls = dir.path() / (name + ".calls");
    const fs::path loaded = dir.path() / (name + ".loaded");
    const fs::path output = dir.path() / "enable-output";
    test::writeScript(dir.path() / name, "printf '%s\\n' \"$*\" >> '" + calls.string() +
                                             "'\n"
                                             "for a; do [ \"$prev\" = -f ] && cp \"$a\" '" +
                                             loaded.string() +
                                             "'; prev=$a; done\n"
                                             "[ \"$1\" = -E ] && cat '" +
                                             output.string() + "'\nexit 0");
    return (dir.path() / name).string();
  }

  void enableOutput(const std::string& text) { test::writeFile(dir.path() / "enable-output", text); }

  std::vector<std::string> calls(const std::string& tool) {
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(dir.path() / (tool + ".calls")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string loaded(const std::string& tool) { return test::readFile(dir.path() / (tool + ".loaded")); }
  std::string pfRules() { return test::readFile(settings.run + "/pf.rules"); }

  std::string load() { return "-a com.apple/250.Quillmar -f " + settings.run + "/pf.rules"; }
  const std::string flush = "-a com.apple/250.Quillmar -F all";

  Engine& pfEngine() {
    settings.firewall = FirewallKind::pf;
    engine = std::make_unique<Engine>(settings);
    return *engine;
  }

  test::TempDir dir;
  Settings settings;
  std::unique_ptr<Engine> engine;
};

ConnectionState fields(bool want, bool killswitch, bool lan = false) {
  return {.want = want, .killswitch = killswitch, .serverIP = "203.0.113.7", .lan = lan, .cfg = std::nullopt};
}
const ConnectionState connectedWithKillSwitch = fields(true, true);

TEST_F(FirewallCommands, FirstSyncWritesLoadsAndTakesTheToken) {
  Engine& e = pfEngine();
  EngineProbe::set(e, connectedWithKillSwitch);
  EngineProbe::pfSync(e);
  EXPECT_EQ(calls("pfctl"), (std::vector<std::string>{load(), "-E"}));
  EXPECT_EQ(loaded("pfctl"), kRulesOn);  // written before the load ran
  EXPECT_EQ(pfRules(), kRulesOn);
  EXPECT_EQ(EngineProbe::pfToken(e), kToken);
  EXPECT_FALSE(fs::exists(dir.path() / "nft.calls"));
}

TEST_F(FirewallCommands, SecondSyncOnlyReloads) {
  Engine& e = pfEngine();
  EngineProbe::set(e, connectedWithKillSwitch);
  EngineProbe::pfSync(e);
  EngineProbe::set(e, fields(true, false));
  EngineProbe::pfSync(e);
  EXPECT_EQ(calls("pfctl"), (std::vector<std::string>{load(), "-E", load()}));
  EXPECT_EQ(pfRules(), kRulesOff);
  EXPECT_EQ(EngineProbe::pfToken(e), kToken);
}

TEST_F(FirewallCommands, RemoveFlushesThenGivesTheTokenBack) {
  Engine& e = pfEngine();
  EngineProbe::set(e, connectedWithKillSwitch);
  EngineProbe::pfSync(e);
  test::LogCapture capture;
  e.pfRemove();
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(calls("pfctl"), (std::vector<std::string>{load(), "-E", flush, "-X " + kToken}));
  EXPECT_EQ(EngineProbe::pfToken(e), std::nullopt);

  EngineProbe::pfSync(e);  // a new connected period takes a new reference
  EXPECT_EQ(calls("pfctl").back(), "-E");
  EXPECT_EQ(EngineProbe::pfToken(e), kToken);
}

TEST_F(FirewallCommands, RemoveWithoutATokenOnlyFlushes) {
  Engine& e = pfEngine();
  e.pfRemove();
  EXPECT_EQ(calls("pfctl"), (std::vector<std::string>{flush}));
  EXPECT_FALSE(fs::exists(settings.run + "/pf.rules"));
}

TEST_F(FirewallCommands, SyncWhileNotWantedDoesWhatRemoveDoes) {
  Engine& e = pfEngine();
  test::writeFile(settings.run + "/pf.rules", "old rules\n");
  EngineProbe::set(e, fields(false, true, true));
  EngineProbe::pfToken(e) = "42";
  test::LogCapture capture;
  EngineProbe::pfSync(e);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(calls("pfctl"), (std::vector<std::string>{flush, "-X 42"}));
  EXPECT_EQ(pfRules(), "old rules\n");
  EXPECT_EQ(EngineProbe::pfToken(e), std::nullopt);
}

TEST_F(FirewallCommands, EachSyncLogsOneLineForTheKillSwitchItRead) {
  Engine& e = pfEngine();
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    EngineProbe::set(e, fields(true, on));
    test::LogCapture capture;
    EngineProbe::pfSync(e);
    const std::string err = capture.text();
    EXPECT_THAT(err, ::testing::MatchesRegex(on ? "[0-9T:-]+Z pf: ipv6 refused \\+ kill switch on\n"
                                                : "[0-9T:-]+Z pf: ipv6 refused\n"));
  }
}

TEST_F(FirewallCommands, TokenIsTheDigitsAfterTheFirstMarker) {
  struct Case {
    std::string output;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases{
      {"No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\nToken : 987654\n", "987654"},
      {"Token : 12ab34\n", "12"},
      {"Token : 1\nToken : 2\n", "1"},
      {"Token : 77", "77"},
      {"pf enabled\n", std::nullopt},
      {"Token : \n", std::nullopt},
      {"Token: 5\n", std::nullopt},
      {"", std::nullopt},
  };
  Engine& e = pfEngine();
  EngineProbe::set(e, connectedWithKillSwitch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    enableOutput(c.output);
    EngineProbe::pfToken(e).reset();
    EngineProbe::pfSync(e);
    EXPECT_EQ(EngineProbe::pfToken(e), c.token);
  }
}

TEST_F(FirewallCommands, WithoutATokenTheNextSyncEnablesAgain) {
  enableOutput("pfctl: pf already enabled\n");
  Engine& e = pfEngine();
  EngineProbe::set(e, connectedWithKillSwitch);
  EngineProbe::pfSync(e);
  EngineProbe::pfSync(e);
  EXPECT_EQ(calls("pfctl"), (std::vector<std::string>{load(), "-E", load(), "-E"}));
  EXPECT_EQ(EngineProbe::pfToken(e), std::nullopt);
  e.pfRemove();
  EXPECT_EQ(calls("pfctl").back(), flush);
}

TEST_F(FirewallCommands, RulesFileIsReplacedWholeAndNoTemporaryStays) {
  Engine& e = pfEngine();
  test::writeFile(settings.run + "/pf.rules", std::string(4096, '#') + "\n");
  EngineProbe::set(e, connectedWithKillSwitch);
  EngineProbe::pfSync(e);
  EXPECT_EQ(pfRules(), kRulesOn);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings.run)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"pf.rules"}));
}

TEST_F(FirewallCommands, FailedWriteStillLoadsAndLogs) {
  Engine& e = pfEngine();
  fs::remove_all(settings.run);
  EngineProbe::set(e, connectedWithKillSwitch);
  test::LogCapture capture;
  EngineProbe::pfSync(e);
  EXPECT_NE(capture.text().find("pf: ipv6 refused + kill switch on\n"), std::string::npos);
  EXPECT_EQ(calls("pfctl"), (std::vector<std::string>{load(), "-E"}));
}

TEST_F(FirewallCommands, NftBackendLoadsItsFileAndDeletesItsTableWithoutAToken) {
  settings.firewall = FirewallKind::nft;
  Engine e(settings);
  EngineProbe::set(e, connectedWithKillSwitch);
  test::LogCapture capture;
  EngineProbe::pfSync(e);
  e.pfRemove();
  EXPECT_THAT(capture.text(), ::testing::MatchesRegex("[0-9T:-]+Z pf: ipv6 refused \\+ kill switch on\n"));
  EXPECT_EQ(calls("nft"), (std::vector<std::string>{"-f " + settings.run + "/nft.rules",
                                                    "add table inet quillmar; delete table inet quillmar"}));
  EXPECT_EQ(loaded("nft"), firewall::renderNft({true, "", "203.0.113.7", false}));
  EXPECT_EQ(EngineProbe::pfToken(e), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "pfctl.calls"));
}

}  // namespace
}  // namespace quillmar
