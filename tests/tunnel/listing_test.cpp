#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/sh.hpp"
#include "support/support.hpp"
#include "support/tool_recorder.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/supervision.hpp"

namespace quillmar {
namespace {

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

TEST(TunInterface, ReadsWhatTheListingToolPrintsWhenItRan) {
  const struct {
    const char* name;
    Outcome<ShResult> listed;
    std::optional<std::string> tun;
  } cases[] = {
      {"listed", ShResult{0, kLinuxListing}, "tun0"},
      {"the status is not looked at", ShResult{1, kLinuxListing}, "tun0"},
      {"a tool that cannot be launched", Failure{kLinuxListing}, std::nullopt},
  };
  test::TempDir dir;
  Settings s = settingsFor(dir.str());
  s.tools.ifconfig = "/stand-in/ifconfig";
  for (const auto& c : cases) {
    test::ToolRecorder tools([&](const test::ToolRecorder::Call&) { return c.listed; });
    const Engine engine(s, tools.runner());
    EXPECT_EQ(engine.tunInterface(), c.tun) << c.name;
    EXPECT_EQ(tools.callsOf(s.tools.ifconfig), std::vector<std::string>{""}) << "no arguments";
  }
}

}  // namespace
}  // namespace quillmar
