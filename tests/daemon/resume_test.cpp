// The daemon killed and started again by the test, with a real server list, the stand-in engine
// and its tun, and real nftables in the test's namespace joined to a peer's: what the kept state
// brings back, and what gets out meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/https_fixture.hpp"
#include "support/peer_network.hpp"
#include "support/support.hpp"
#include "tunnel/standin.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::DaemonProcess;
using test::kOther;
using test::kProxy;
using test::reach;

constexpr ObfKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

class Resume : public test::PeerNetwork {
 protected:
  void SetUp() override {
    PeerNetwork::SetUp();
    const json serverList = {{"px", test::scramble("alice:secret", kKey)},
                             {"proxy_host", kProxy},
                             {"servers", {{{"id", "de-fra"}, {"socks_port", 1080}}}}};
    servers = {
        .status = 200, .body = serverList.dump(), .headers = {}, .delay = {}, .close = false, .trickle = {}};
    list.setReply(servers);
    settings["api"] = list.url();
    settings["caFile"] = list.caFile();
    settings["obfKey"] = "0102030405060708090a0b0c";
    // The engine the killed daemon left is found and ended as in production; the test's pid
    // namespace holds no one else's.
    settings["tools"]["pkill"] = "/usr/bin/pkill";
    settings["tools"]["pgrep"] = "/usr/bin/pgrep";
    test::installStandin(s);
  }

  // Started, without waiting for it to answer.
  void spawn() {
    daemon.reset();
    daemon = std::make_unique<DaemonProcess>(dir.path(), settings);
  }
  void start() {
    spawn();
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }
  json ask(const json& request) {
    return json::parse(test::exchange(daemon->port(), request.dump() + "\n"), nullptr, false);
  }
  json status() { return ask({{"cmd", "status"}}); }
  json connect(bool killswitch) {
    return ask({{"cmd", "connect"},
                {"iid", "install-1"},
                {"loc", "de-fra"},
                {"opts", {{"killswitch", killswitch}}}});
  }
  // Polls the status until `done` holds (at most 15 s), probing `kOther` every round, also while
  // the daemon does not answer yet: each probe's outcome must be `reached`. The number of probes.
  int probeUntil(const std::function<bool(const json&)>& done, const std::string& reached) {
    int probes = 0;
    for (int i = 0; i < 150; ++i) {
      json now;
      try {
        now = status();
      } catch (const std::runtime_error&) {
        now = "not listening yet";
      }
      if (now.is_object() && done(now)) return probes;
      EXPECT_EQ(reach(kOther), reached) << "while the status is " << now.dump();
      ++probes;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "never came to the state waited for: " << status().dump() << "\n" << daemon->log();
    return probes;
  }
  // Probes `kOther` until the daemon has ended (at most 10 s): each probe's outcome must be
  // `reached`. Its exit status.
  std::optional<int> probeWhileEnding(const std::string& reached) {
    for (int i = 0; i < 20; ++i) {
      if (const std::optional<int> status = daemon->exitStatus(0ms)) return status;
      EXPECT_EQ(reach(kOther), reached) << "while the daemon ends";
    }
    return daemon->exitStatus();
  }
  bool logged(const std::string& part) const { return daemon->log().find(part) != std::string::npos; }
  std::string lastMessage() const {
    const std::vector<std::string> messages = daemon->messages();
    return messages.empty() ? "" : messages.back();
  }
  std::string keptPath() const { return s.run + "/" + KEPT_STATE_FILE; }
  json kept() const { return json::parse(test::readFile(keptPath()), nullptr, false); }

  test::HttpsFixture list;
  test::HttpsReply servers;  // the list of the location
  json settings = test::testDaemonSettings(dir.path());
  Settings s = settingsFor(settings["base"].get<std::string>());
  std::unique_ptr<DaemonProcess> daemon;
};

const auto connectedAgain = [](const json& st) { return st["connected"] == true && st["blocked"] == false; };
const auto blockedAfterFailure = [](const json& st) {
  return st["connected"] == false && st["blocked"] == true;
};

constexpr char kRestarting[] =
    "helper restarting: the firewall rules and the kept state stay for its next start";

// Killed, or ended for a restart (SIGUSR2), while connected: the rules stay those of the connection
// until the new daemon replaces them whole, with a block under the kill switch, and the status
// claims the restart only then.
TEST_F(Resume, EndedWithoutAStopWhileConnectedComesBackWithNothingLetOutMeanwhile) {
  const struct {
    const char* name;
    int signal;
    bool killswitch;
    bool engineFails;
    bool turnedOnLater;  // connected without it, then turned on
  } cases[] = {{"killed, kill switch on", SIGKILL, true, false, false},
               {"killed, kill switch on, the engine fails on resume", SIGKILL, true, true, false},
               {"killed, kill switch off", SIGKILL, false, false, false},
               {"killed, kill switch turned on after the connect", SIGKILL, true, false, true},
               {"restart asked for, kill switch on", SIGUSR2, true, false, false},
               {"restart asked for, kill switch off", SIGUSR2, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::standinMode(s, "normal");
    start();
    ASSERT_EQ(connect(c.killswitch && !c.turnedOnLater)["ok"], true) << daemon->log();
    if (c.turnedOnLater) {
      ASSERT_EQ(ask({{"cmd", "killswitch"}, {"on", true}})["on"], true);
    }
    const std::string outside = c.killswitch ? "no answer" : "connected";
    EXPECT_EQ(reach(kOther), outside);
    EXPECT_EQ(kept()["block"], c.killswitch);
    daemon->signal(c.signal);
    const std::optional<int> ended = probeWhileEnding(outside);
    ASSERT_TRUE(ended.has_value());
    if (c.signal == SIGUSR2) {
      EXPECT_EQ(*ended, 0);
      EXPECT_EQ(lastMessage(), kRestarting) << daemon->log();
      EXPECT_FALSE(logged("disconnected")) << daemon->log();
    }
    EXPECT_EQ(kept()["connection"]["loc"], "de-fra");
    EXPECT_EQ(kept()["block"], c.killswitch);
    EXPECT_EQ(reach(kOther), outside);
    if (c.engineFails) test::standinMode(s, "fail\nFATAL[0000] start service: no tun\n");

    spawn();
    // From the start on: the rules left behind, then those the new daemon loads over them.
    EXPECT_GE(probeUntil([](const json&) { return true; }, outside), 1);
    const json first = status();
    EXPECT_EQ(first["loc"], "de-fra");
    EXPECT_EQ(first["killswitch"], c.killswitch);
    if (c.engineFails) {
      probeUntil(blockedAfterFailure, outside);
      EXPECT_EQ(reach(kOther), "no answer");
      EXPECT_EQ(reach(kProxy), "no answer");
      EXPECT_EQ(ask({{"cmd", "disconnect"}})["ok"], true);
      expectAllPass();
    } else {
      probeUntil(connectedAgain, outside);
      const json back = status();
      EXPECT_EQ(back["loc"], "de-fra");
      EXPECT_EQ(back["killswitch"], c.killswitch);
      EXPECT_EQ(reach(kProxy), "connected");
      EXPECT_EQ(reach(kOther), outside);
      EXPECT_EQ(kept()["failedResumes"], 0);
    }
    EXPECT_TRUE(logged("resuming the connection to de-fra, still wanted when the helper last ended"))
        << daemon->log();
    // A stop is a stop: nothing is wanted after it, and the next start loads nothing.
    daemon.reset();
    EXPECT_EQ(kept()["connection"], nullptr);
    EXPECT_EQ(kept()["block"], false);
    expectAllPass();
  }
}

// The list on a peer namespace's address, which only a block's rule for the list lets out, and
// from the second start on under a name no resolver knows: the resume's fetch can only have gone
// where the run before last reached the list, and it does not wait for the fetch's idle limit.
TEST_F(Resume, AResumeFetchesTheListWhereTheRunBeforeLastReachedIt) {
  test::HttpsFixture peerList(peer, kOther);
  peerList.setReply(servers);
  settings["caFile"] = peerList.caFile();
  settings["fetchIdleMs"] = 12000;  // production's
  for (const int signal : {SIGKILL, SIGUSR2}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "restart asked for");
    settings["api"] = peerList.url();
    start();
    ASSERT_EQ(connect(true)["ok"], true) << daemon->log();
    EXPECT_EQ(kept()["reached"], json({{"ip", kOther}, {"port", peerList.port()}}));
    daemon->signal(signal);
    ASSERT_TRUE(probeWhileEnding("no answer").has_value());

    settings["api"] = peerList.namedUrl();
    const std::size_t requests = peerList.requests().size();
    const auto begin = std::chrono::steady_clock::now();
    spawn();
    probeUntil(connectedAgain, "no answer");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 6s) << daemon->log();
    EXPECT_EQ(peerList.requests().size(), requests + 1);
    EXPECT_EQ(status()["killswitch"], true);
    EXPECT_EQ(reach(kProxy), "connected");
    EXPECT_FALSE(logged("server list fetch failed")) << daemon->log();
    daemon.reset();
  }
}

// SIGTERM is the stop whenever it comes: before a restart is asked for, after it, or while the
// engine stops for it (here an engine that ends only when killed, 3 s after it was asked to). The
// daemon disconnects, nothing is kept, and the next start loads nothing.
TEST_F(Resume, AStopIsAStopWhateverRestartIsAskedForAroundIt) {
  const struct {
    const char* name;
    int first, second;
    const char* engine;
  } cases[] = {{"a stop after a restart was asked for", SIGUSR2, SIGTERM, "ignoreterm"},
               {"a restart asked for after a stop", SIGTERM, SIGUSR2, "normal"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::standinMode(s, c.engine);
    start();
    ASSERT_EQ(connect(true)["ok"], true) << daemon->log();
    daemon->signal(c.first);
    std::this_thread::sleep_for(500ms);
    daemon->signal(c.second);
    EXPECT_EQ(daemon->exitStatus(), 0);
    EXPECT_EQ(lastMessage(), "helper stopping") << daemon->log();
    EXPECT_TRUE(logged("disconnected")) << daemon->log();
    EXPECT_FALSE(logged(kRestarting)) << daemon->log();
    EXPECT_EQ(kept()["connection"], nullptr);
    EXPECT_EQ(kept()["block"], false);
    expectAllPass();

    test::standinMode(s, "normal");
    start();
    EXPECT_EQ(status()["connected"], false);
    EXPECT_EQ(status()["killswitch"], false);
    EXPECT_FALSE(logged("resuming")) << daemon->log();
    daemon.reset();
  }
}

// A resume that keeps failing is given up after three starts; the block stays, and the daemon
// serves: a connect that works lifts it and the count starts again.
TEST_F(Resume, AResumeThatFailedThreeStartsInARowIsNotTriedAgain) {
  start();
  ASSERT_EQ(connect(true)["ok"], true) << daemon->log();
  test::standinMode(s, "fail\nFATAL[0000] start service: no tun\n");
  for (int failed = 1; failed <= 3; ++failed) {
    SCOPED_TRACE("start " + std::to_string(failed));
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->exitStatus().has_value());
    start();
    probeUntil(blockedAfterFailure, "no answer");
    EXPECT_EQ(kept()["failedResumes"], failed);
  }
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->exitStatus().has_value());
  std::filesystem::remove(s.run + "/standin.record");
  start();
  EXPECT_TRUE(blockedAfterFailure(status())) << status().dump();
  EXPECT_EQ(reach(kOther), "no answer");
  EXPECT_TRUE(
      logged("the connection to de-fra is not resumed: its resume failed 3 starts in a row; connect again"))
      << daemon->log();
  EXPECT_FALSE(logged("resuming the connection")) << daemon->log();
  EXPECT_FALSE(std::filesystem::exists(s.run + "/standin.record")) << "an engine was started";

  test::standinMode(s, "normal");
  ASSERT_EQ(connect(true)["ok"], true) << daemon->log();
  EXPECT_EQ(kept()["failedResumes"], 0);
}

// Only what the daemon itself wrote is taken for its kept state; anything else is ignored, said so
// and replaced, and the start begins as after a stop.
TEST_F(Resume, AKeptStateThatIsNotTheDaemonsIsIgnoredAndReplaced) {
  const std::string wanting =
      R"({"block":true,"connection":{"iid":"install-1","loc":"de-fra","opts":{"killswitch":true},"since":1},)"
      R"("failedResumes":0,"killswitch":true})";
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string logLine;
  } cases[] = {
      {"not JSON", [&] { test::writeFile(keptPath(), "{\"block\":tr", 0600); }, "ignored: not a kept state"},
      {"a member of the wrong type",
       [&] {
         test::writeFile(keptPath(),
                         R"({"block":true,"connection":{"iid":1},"killswitch":true,"failedResumes":0})",
                         0600);
       },
       "ignored: not a kept state"},
      {"readable by others", [&] { test::writeFile(keptPath(), wanting, 0644); },
       "ignored: open to group or others"},
      {"another user's",
       [&] {
         test::writeFile(keptPath(), wanting, 0600);
         ::chown(keptPath().c_str(), 65534, 65534);
       },
       "removed state.json, a file of uid 65534"},
      {"a link to a kept state",
       [&] {
         test::writeFile(dir.path() / "elsewhere", wanting, 0600);
         std::filesystem::create_symlink(dir.path() / "elsewhere", keptPath());
       },
       "removed state.json, a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(keptPath());
    c.plant();
    start();
    EXPECT_TRUE(logged(c.logLine)) << daemon->log();
    EXPECT_FALSE(logged("resuming")) << daemon->log();
    EXPECT_EQ(status()["blocked"], false);
    expectAllPass();
    struct stat st {};
    ASSERT_EQ(::lstat(keptPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kept()["connection"], nullptr);
    daemon.reset();
  }
}

// A start before the network is up finds no server list: the resume is tried again, with the block
// in force meanwhile, and the connection comes back once the list is there.
TEST_F(Resume, AResumeThatFoundNoServerListIsTriedAgainUntilItIsThere) {
  start();
  ASSERT_EQ(connect(true)["ok"], true) << daemon->log();
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->exitStatus().has_value());
  list.setReply({.status = 503, .body = "", .headers = {}, .delay = {}, .close = false, .trickle = {}});
  start();
  probeUntil(blockedAfterFailure, "no answer");
  EXPECT_TRUE(
      logged("the connection to de-fra is not resumed: No connection to server list; trying again in 3 s"))
      << daemon->log();
  list.setReply(servers);
  probeUntil(connectedAgain, "no answer");
  EXPECT_EQ(status()["loc"], "de-fra");
  EXPECT_EQ(reach(kProxy), "connected");
  EXPECT_EQ(kept()["failedResumes"], 0);
}

// Lockdown blocks whenever no connection is up: from its request on, after a disconnect and a
// failed connect, while the daemon is stopped or killed and from its next start, until it is
// turned off; a connection under it has the kill switch, whatever the connect asked.
TEST_F(Resume, LockdownBlocksWheneverNoConnectionIsUpUntilItIsTurnedOff) {
  const auto blockedOnly = [this] {
    for (const char* blocked : {kOther, kProxy, test::kLan})
      EXPECT_EQ(reach(blocked), "no answer") << blocked;
    EXPECT_EQ(reach(test::kV6), "Connection refused");
  };
  start();
  EXPECT_EQ(ask({{"cmd", "lockdown"}}), (json{{"ok", true}, {"on", false}}));
  EXPECT_EQ(ask({{"cmd", "lockdown"}, {"on", true}}), (json{{"ok", true}, {"on", true}}));
  EXPECT_TRUE(blockedAfterFailure(status())) << status().dump();
  blockedOnly();

  ASSERT_EQ(connect(false)["ok"], true) << daemon->log();
  EXPECT_EQ(status()["killswitch"], true);
  EXPECT_EQ(reach(kProxy), "connected");
  EXPECT_EQ(reach(kOther), "no answer");
  EXPECT_EQ(ask({{"cmd", "killswitch"}, {"on", false}}), (json{{"ok", true}, {"on", true}}));
  EXPECT_EQ(reach(kOther), "no answer");
  EXPECT_EQ(ask({{"cmd", "disconnect"}})["ok"], true);
  EXPECT_TRUE(blockedAfterFailure(status())) << status().dump();
  blockedOnly();
  test::standinMode(s, "fail\nFATAL[0000] start service: no tun\n");
  EXPECT_EQ(connect(false)["ok"], false);
  EXPECT_TRUE(blockedAfterFailure(status())) << status().dump();
  blockedOnly();
  test::standinMode(s, "normal");

  daemon.reset();  // a stop
  EXPECT_EQ(kept()["lockdown"], true);
  EXPECT_EQ(kept()["block"], true);
  blockedOnly();
  const std::string stopped = test::readFile(s.run + "/" + HELPER_LOG_FILE);
  EXPECT_NE(stopped.find("lockdown: traffic stays blocked while the helper is stopped"), std::string::npos)
      << stopped;
  spawn();
  probeUntil(blockedAfterFailure, "no answer");
  EXPECT_EQ(ask({{"cmd", "lockdown"}}), (json{{"ok", true}, {"on", true}}));
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->exitStatus().has_value());
  blockedOnly();
  spawn();
  probeUntil(blockedAfterFailure, "no answer");

  EXPECT_EQ(ask({{"cmd", "lockdown"}, {"on", false}}), (json{{"ok", true}, {"on", false}}));
  EXPECT_EQ(status()["blocked"], false);
  expectAllPass();
  daemon.reset();
  EXPECT_EQ(kept()["block"], false);
  EXPECT_EQ(kept()["lockdown"], false);
  expectAllPass();
}

}  // namespace
}  // namespace quillmar
