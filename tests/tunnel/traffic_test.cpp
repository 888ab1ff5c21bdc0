#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/opts.hpp"
#include "core/settings.hpp"
#include "core/tool.hpp"
#include "directory/servers.hpp"
#include "firewall/firewall.hpp"
#include "support/faulty_filter.hpp"
#include "support/https_fixture.hpp"
#include "support/outcome_matchers.hpp"
#include "support/peer_network.hpp"
#include "support/support.hpp"
#include "support/tunnel_probe.hpp"
#include "tunnel/standin.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

using test::kLan;
using test::kOther;
using test::kProxy;
using test::kV6;
using test::reach;

// The tunnel with the nft backend, in the test's namespace joined to a peer's, with a real server
// list and the stand-in engine and its tun: the proxy is the peer namespace's, so what the rules
// let out shows at the other end.
class NftTraffic : public test::PeerNetwork {
 protected:
  void SetUp() override {
    PeerNetwork::SetUp();
    initHttp();
    list.setReply(serversReply({}));
    s.api = list.url();
    s.caFile = list.caFile();
    s.obfKey = kKey;
    test::installStandin(s);
  }

  static test::HttpsReply serversReply(std::vector<std::pair<std::string, std::string>> headers) {
    const nlohmann::json servers = {
        {"px", test::scramble("alice:secret", kKey)},
        {"proxy_host", kProxy},
        {"servers", {{{"id", "de-fra"}, {"socks_port", 1080}}, {{"id", "nl-ams"}, {"socks_port", 1081}}}}};
    return {.status = 200,
            .body = servers.dump(),
            .headers = std::move(headers),
            .delay = {},
            .close = false,
            .trickle = {}};
  }

  static constexpr ObfKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  test::HttpsFixture list;
  Settings s = settingsFor((dir.path() / "base").string());
  const nlohmann::json killswitch = {{"killswitch", true}};
  const Opts withKillswitch = Opts::from(&killswitch);
  const Opts withoutKillswitch = Opts::from(nullptr);
};

TEST_F(NftTraffic, FailedSwitchOfLocationUnderTheKillSwitchLetsNothingOutUntilLifted) {
  for (const bool lift : {false, true}) {
    SCOPED_TRACE(lift ? "lifted by disconnect" : "lifted by turning the kill switch off");
    Tunnel tunnel(s, runTool);
    test::standinMode(s, "normal");
    ASSERT_THAT(tunnel.connect("install-1", "de-fra", withKillswitch), test::Succeeds());
    EXPECT_EQ(reach(kProxy), "connected");
    test::standinMode(s, "fail\nFATAL[0000] start service: no tun\n");
    EXPECT_FALSE(tunnel.connect("install-1", "nl-ams", withKillswitch));
    EXPECT_EQ(reach("127.0.0.1"), "connected");
    for (const char* blocked : {kProxy, kOther, kLan}) EXPECT_EQ(reach(blocked), "no answer") << blocked;
    EXPECT_EQ(reach(kV6), "Connection refused");
    if (lift)
      tunnel.disconnect();
    else
      tunnel.setKillswitch(false);
    expectAllPass();
  }
}

// The list on a peer namespace's address, which only a block's rule for the list lets out: the
// block after a failed connect, and the restart of an engine that died under the kill switch. Each
// reply closes its connection, so that every fetch makes a connection of its own.
TEST_F(NftTraffic, ConnectWhileBlockedFetchesTheListWhereItWasLastReached) {
  test::HttpsFixture peerList(peer, kOther);
  peerList.setReply(serversReply({{"Connection", "close"}}));
  s.caFile = peerList.caFile();
  const struct {
    const char* name;
    std::function<void(Tunnel&)> block;
    Phase phase;
    std::vector<const char*> blocked;
  } cases[] = {
      {"blocked after a failed connect",
       [&](Tunnel& tunnel) {
         test::standinMode(s, "fail");
         EXPECT_FALSE(tunnel.connect("install-1", "nl-ams", withKillswitch));
       },
       Phase::blocking,
       {kOther, kProxy, kLan}},
      // The proxy stays let out, as it is for the connection.
      {"restarting after the engine died",
       [&](Tunnel& tunnel) {
         EXPECT_THAT(tunnel.setKillswitch(true), test::SucceedsWith(true));
         test::standinMode(s, "fail");
         TunnelProbe::stopEngine(tunnel);
         tunnel.watchdog();
       },
       Phase::restarting,
       {kOther, kLan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.api = peerList.url();
    Tunnel tunnel(s, runTool);
    test::standinMode(s, "normal");
    // Without the kill switch: the stand-in's tun carries nothing, so under it the next fetch
    // would wait out its limit.
    ASSERT_THAT(tunnel.connect("install-1", "de-fra", withoutKillswitch), test::Succeeds());
    c.block(tunnel);
    ASSERT_EQ(tunnel.status().phase, c.phase);
    // The list's address on another port, and every other address, stay blocked.
    for (const char* blocked : c.blocked) EXPECT_EQ(reach(blocked), "no answer") << blocked;
    EXPECT_EQ(reach(kV6), "Connection refused");

    // A name no resolver knows, which the certificate carries: the fetch can only have gone to the
    // address reached before, and the service's name is what TLS checked.
    s.api = peerList.namedUrl();
    test::standinMode(s, "normal");
    const std::size_t requests = peerList.requests().size();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_THAT(tunnel.connect("install-1", "nl-ams", withKillswitch), test::Succeeds());
    EXPECT_EQ(peerList.requests().size(), requests + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, s.fetchIdle);
    EXPECT_EQ(tunnel.status().phase, Phase::connected);

    // Connected, the name is looked up again; none is found, and the list remembered answers.
    EXPECT_THAT(tunnel.locations("install-1"), test::Succeeds());
    EXPECT_EQ(peerList.requests().size(), requests + 1);
    tunnel.disconnect();
  }
}

// A block before any fetch has reached the list: the fetch goes where the name leads, is held
// up there, and without a list remembered the connect is refused as ever.
TEST_F(NftTraffic, BlockBeforeTheListWasEverReachedLetsNoFetchOut) {
  test::HttpsFixture peerList(peer, kOther);
  peerList.setReply(serversReply({}));
  s.api = peerList.url();
  s.caFile = peerList.caFile();
  s.fetchIdle = std::chrono::milliseconds(1000);
  Tunnel tunnel(s, runTool);
  TunnelProbe::set(tunnel, Blocking{.lan = false, .since = 0, .loc = "de-fra"});
  ASSERT_THAT(TunnelProbe::applyRules(tunnel), test::Succeeds());
  const Answer<> refused = tunnel.connect("install-1", "de-fra", withKillswitch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NO_SERVER_LIST);
  EXPECT_EQ(peerList.requests().size(), 0u);
  EXPECT_EQ(reach(kOther), "no answer");
  tunnel.disconnect();
  expectAllPass();
}

// While a change's rules load (here for 1.5 s), the status reports the state of before, and
// what that state's rules let out reaches the peer: the kill switch is claimed only once it
// blocks, and the block after a failed connect only once nothing gets out.
TEST_F(NftTraffic, WhileRulesLoadTheStatusClaimsOnlyWhatIsInForce) {
  auto owned = std::make_unique<test::FaultyFilter>(firewall::makeBackend(s, runTool));
  test::FaultyFilter& filter = *owned;
  Tunnel tunnel(s, runTool, std::move(owned));
  ASSERT_THAT(tunnel.connect("install-1", "de-fra", withoutKillswitch), test::Succeeds());

  const struct {
    const char* name;
    std::function<bool()> change;  // whether it was answered ok
    bool fails;
    TunnelStatus after;
  } cases[] = {
      {"kill switch on, a load that fails",
       [&] { return bool(tunnel.setKillswitch(true)); },
       true,
       {.phase = Phase::connected, .since = 0, .loc = "de-fra", .killswitch = false}},
      {"kill switch on",
       [&] { return bool(tunnel.setKillswitch(true)); },
       false,
       {.phase = Phase::connected, .since = 0, .loc = "de-fra", .killswitch = true}},
      {"kill switch off",
       [&] { return bool(tunnel.setKillswitch(false)); },
       false,
       {.phase = Phase::connected, .since = 0, .loc = "de-fra", .killswitch = false}},
      {"a connect under the kill switch whose engine fails",
       [&] {
         test::standinMode(s, "fail");
         return bool(tunnel.connect("install-1", "nl-ams", withKillswitch));
       },
       false,
       {.phase = Phase::blocking, .since = 0, .loc = "de-fra", .killswitch = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TunnelStatus before = tunnel.status();
    const std::string reachedBefore = reach(kOther);
    filter.nextTakes(std::chrono::milliseconds(1500));
    if (c.fails) filter.nextFails();
    std::atomic<bool> done{false};
    bool answeredOk = false;
    std::thread request([&] {
      answeredOk = c.change();
      done = true;
    });
    // The peer never accepts, so its backlog bounds the probes a test can make: one in eight reads.
    int during = 0, probes = 0;
    for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      const long step = filter.generation;
      const TunnelStatus now = tunnel.status();
      const bool probe = step % 2 == 1 && during % 8 == 0;
      const std::string reached = probe ? reach(kOther) : reachedBefore;
      if (step % 2 == 0 || filter.generation != step) continue;  // not inside one step
      ++during;
      probes += probe;
      EXPECT_EQ(now, before);
      EXPECT_EQ(reached, reachedBefore);
    }
    request.join();
    EXPECT_GE(during, 5);
    EXPECT_GE(probes, 1);
    EXPECT_EQ(answeredOk, !c.fails && c.after.phase != Phase::blocking);
    TunnelStatus after = tunnel.status();
    after.since = 0;
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(reach(kOther), after.killswitch ? "no answer" : "connected");
  }
  tunnel.disconnect();
  expectAllPass();
}

}  // namespace
}  // namespace quillmar
