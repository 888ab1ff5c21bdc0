#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/tool.hpp"
#include "support/support.hpp"
#include "tunnel/tun_listing.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

// utun4 has no IPv4 address, so a utun name alone must not be enough. utun5 and utun6 both carry
// the address, and the first one wins.
const char kMacListing[] =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
    "\tinet6 fe80::1%utun4 prefixlen 64 scopeid 0x10\n"
    "utun5: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n"
    "\tinet 172.19.0.1 --> 172.19.0.1 netmask 0xfffffffc\n"
    "utun6: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n"
    "\tinet 172.19.0.1 --> 172.19.0.1 netmask 0xfffffffc\n";

const char kMacDecoy[] =
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "utun5: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n"
    "\tinet 172.19.0.10 --> 172.19.0.10 netmask 0xfffffffc\n"
    "\tinet 10.172.19.0 --> 10.172.19.0 netmask 0xffffff00\n";

// net-tools on Linux: blank-indented address lines, blocks separated by empty lines.
const char kLinuxListing[] =
    "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        inet 192.0.2.2  netmask 255.255.255.0  broadcast 192.0.2.255\n"
    "        ether 02:fc:00:00:00:01  txqueuelen 1000  (Ethernet)\n"
    "\n"
    "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
    "        inet 127.0.0.1  netmask 255.0.0.0\n"
    "\n"
    "tun0: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1500\n"
    "        inet 172.19.0.1  netmask 255.255.255.252  destination 172.19.0.1\n"
    "        unspec 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  txqueuelen 500  (UNSPEC)\n"
    "\n";

TEST(TunInterfaceIn, Listings) {
  struct Case {
    const char* name;
    std::string listing;
    std::optional<std::string> tun;
  } cases[] = {
      {"macOS: the first block with the address", kMacListing, "utun5"},
      {"macOS: only 172.19.0.10 and an address containing 172.19.0", kMacDecoy, std::nullopt},
      {"Linux net-tools", kLinuxListing, "tun0"},
      {"address at the very end of a line", "utun5: flags=8051<UP>\n\tinet 172.19.0.1", std::nullopt},
      {"no interfaces", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tunInterfaceIn(c.listing), c.tun) << c.name;
}

// The kernel's own list: an interface carrying the tunnel address is found, one with an address
// that only begins like it is not. Interfaces of this test's own network namespace.
TEST(TunInterface, IsTheInterfaceThatCarriesTheTunnelAddress) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  test::TempDir dir;
  const Tunnel tunnel(settingsFor(dir.str()), runTool);
  // A failed ASSERT leaves only this lambda, so the test carries on and the checks below fail too.
  const auto ip = [](const std::vector<std::string>& args) {
    const auto r = runTool("/usr/sbin/ip", args);
    ASSERT_TRUE(r && r->status == 0) << (r ? r->output : r.error());
  };
  // A veth always comes as a pair, so the other end is named as well.
  ip({"link", "add", "qmdecoy", "type", "veth", "peer", "name", "qmdecoy1"});
  ip({"addr", "add", "172.19.0.10/30", "dev", "qmdecoy"});
  // Asked while the decoy is alone, so an answer could only come from its address.
  EXPECT_EQ(tunnel.tunInterface(), std::nullopt);
  // An ordinary veth with an unrelated name must do, since the address alone decides.
  ip({"link", "add", "qmtun7", "type", "veth", "peer", "name", "qmtun7p"});
  ip({"addr", "add", "172.19.0.1/30", "dev", "qmtun7"});
  EXPECT_EQ(tunnel.tunInterface(), "qmtun7");
  // Deleting one end of a veth removes its peer.
  ip({"link", "delete", "qmtun7"});
  ip({"link", "delete", "qmdecoy"});
  // The earlier answer must not be remembered once the interface is gone.
  EXPECT_EQ(tunnel.tunInterface(), std::nullopt);
}

}  // namespace
}  // namespace quillmar
