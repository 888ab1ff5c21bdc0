#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config/opts.hpp"
#include "core/settings.hpp"
#include "core/tool.hpp"
#include "directory/servers.hpp"
#include "support/https_fixture.hpp"
#include "support/outcome_matchers.hpp"
#include "support/peer_network.hpp"
#include "support/support.hpp"
#include "tunnel/standin.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

using test::kLan;
using test::kOther;
using test::kProxy;
using test::kV6;
using test::reach;

// The tunnel with the nft backend, in the test's namespace joined to a peer's.
using NftTraffic = test::PeerNetwork;

// The engine's connect in full, with a real server list and the stand-in engine and its tun: the
// proxy is the peer namespace's, so what the rules let out shows at the other end.
TEST_F(NftTraffic, FailedSwitchOfLocationUnderTheKillSwitchLetsNothingOutUntilLifted) {
  constexpr ObfKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  initHttp();
  test::HttpsFixture list;
  const nlohmann::json servers = {
      {"px", test::scramble("alice:secret", key)},
      {"proxy_host", kProxy},
      {"servers", {{{"id", "de-fra"}, {"socks_port", 1080}}, {{"id", "nl-ams"}, {"socks_port", 1081}}}}};
  list.setReply(
      {.status = 200, .body = servers.dump(), .headers = {}, .delay = {}, .close = false, .trickle = {}});
  Settings s = settingsFor((dir.path() / "base").string());
  s.api = list.url();
  s.caFile = list.caFile();
  s.obfKey = key;
  test::installStandin(s);
  const nlohmann::json killswitch = {{"killswitch", true}};
  const Opts withKillswitch = Opts::from(&killswitch);

  for (const bool lift : {false, true}) {
    SCOPED_TRACE(lift ? "lifted by disconnect" : "lifted by turning the kill switch off");
    Tunnel e(s, runTool);
    test::standinMode(s, "normal");
    ASSERT_THAT(e.connect("install-1", "de-fra", withKillswitch), test::Succeeds());
    EXPECT_EQ(reach(kProxy), "connected");
    test::standinMode(s, "fail\nFATAL[0000] start service: no tun\n");
    EXPECT_FALSE(e.connect("install-1", "nl-ams", withKillswitch));
    EXPECT_EQ(reach("127.0.0.1"), "connected");
    for (const char* blocked : {kProxy, kOther, kLan}) EXPECT_EQ(reach(blocked), "no answer") << blocked;
    EXPECT_EQ(reach(kV6), "Connection refused");
    if (lift)
      e.disconnect();
    else
      e.setKillswitch(false);
    expectAllPass();
  }
}

}  // namespace
}  // namespace quillmar
