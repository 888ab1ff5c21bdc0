/*
 * Compares the complete text that renderPf and renderNft produce with text put together from the
 * constants below, without touching a kernel. One Rules value goes through both renderers, so the
 * two backends are held to the same rules in the same order. Since whole strings are compared, an
 * extra, missing or moved rule fails just as a misspelt one does. The later tests feed single
 * values at the edge of what is accepted and expect an unusable one to cost its own rule and
 * nothing else.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "firewall/firewall.hpp"
#include "firewall/nft.hpp"
#include "firewall/pf.hpp"

namespace quillmar::firewall {
namespace {

// The order of these pieces matters as much as their words: with `quick`, the first pf rule that
// matches decides. The IPv6 block therefore has to precede the tunnel's pass, and the drop has to
// come last.
const std::string pfLo = "pass quick on lo0 all\n";
const std::string pfV6 = "block return out quick inet6 all\n";
const std::string pfTun = "pass quick on utun4 all\n";
// Neither DHCP rule names a server address, so a lease can be renewed whichever server gave it.
const std::string pfDhcp = "pass out quick inet proto udp from any port 68 to any port 67\n";
const std::string pfServer = "pass out quick inet to 203.0.113.7\n";
const std::string pfLan =
    "pass quick inet to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 }\n";
// `user root` here and `meta skuid 0` in the nft rule are the same condition: only sockets of user
// 0 may use this opening.
const std::string pfList = "pass out quick inet proto tcp to 198.51.100.20 port 443 user root\n";
const std::string pfDrop = "block drop out quick all\n";

// The four leading spaces belong to the expected text, as the rules stand inside a chain inside
// the table.
const std::string nftLo = "    oifname \"lo\" accept comment \"loopback stays open\"\n";
const std::string nftV6 = "    meta nfproto ipv6 jump ipv6_refused comment \"IPv6 is refused\"\n";
const std::string nftTun = "    oifname \"utun4\" accept comment \"kill switch: the tunnel\"\n";
const std::string nftDhcp =
    "    udp sport 68 udp dport 67 accept comment \"kill switch: DHCP, so the address lease stays\"\n";
const std::string nftServer = "    ip daddr 203.0.113.7 accept comment \"kill switch: the proxy server\"\n";
const std::string nftLan =
    "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept"
    " comment \"kill switch: local networks (LAN access on)\"\n";
const std::string nftList =
    "    ip daddr 198.51.100.20 tcp dport 443 meta skuid 0 accept comment \"kill switch: the helper's server "
    "list\"\n";
const std::string nftDrop = "    drop comment \"kill switch: everything else\"\n";

// Wraps the verdict rules in the fixed frame of the nft file. The first line creates the table if
// it is missing, so that the delete after it cannot fail on a first load; nft applies a file as
// one transaction, so no moment without rules lies between. A packet that no verdict matches
// returns from the jump and meets `policy accept`, which is what leaves traffic open when the kill
// switch is off and the final drop is absent.
std::string nftFile(const std::string& rules) {
  return "table inet quillmar\n"
         "delete table inet quillmar\n"
         "table inet quillmar {\n"
         "  chain ipv6_refused {\n"
         "    meta l4proto tcp reject with tcp reset comment \"TCP refused at once: the tunnel carries no "
         "IPv6\"\n"
         "    reject with icmpv6 type admin-prohibited comment \"everything else refused\"\n"
         "  }\n"
         "  chain verdicts {\n" +
         rules +
         "  }\n"
         "  chain output {\n"
         "    type filter hook output priority 0; policy accept;\n"
         "    jump verdicts comment \"the host's own traffic\"\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority 0; policy accept;\n"
         "    ct direction reply accept comment \"replies to what was let out\"\n"
         "    jump verdicts comment \"traffic the host forwards: the same verdicts\"\n"
         "  }\n"
         "}\n";
}

// One case: the rules that go in and the text expected from each backend.
struct State {
  const char* name;
  // Filled by position in the cases below: kill switch, tunnel interface, server address, LAN
  // access, server list.
  Rules rules;
  std::string pf;
  std::string nft;  // the chain's rules
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const State& s, std::ostream* os) { *os << s.name; }

class RulesText : public ::testing::TestWithParam<State> {};

TEST_P(RulesText, BothBackendsRenderTheSameRulesInTheSameOrder) {
  EXPECT_EQ(renderPf(GetParam().rules), GetParam().pf);
  EXPECT_EQ(renderNft(GetParam().rules), nftFile(GetParam().nft));
}

// With the kill switch off, the tunnel, server, LAN and list values change nothing: loopback and
// the IPv6 refusal are all that is rendered. With it on, each usable value adds its rule at a
// fixed place before the drop. The port cases catch a conversion to 16 bits made before the range
// check: 65536 would become 0 and -443 would become 65093, a port that looks valid. The last
// argument turns each name into a part of the test's name, so names must be unique and purely
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    States, RulesText,
    ::testing::Values(
        State{"KillSwitchOff", {false, "utun4", "203.0.113.7", true, {}}, pfLo + pfV6, nftLo + nftV6},
        State{"KillSwitchOffWithServerList",
              {false, "", "", false, {{"198.51.100.20", 443}}},
              pfLo + pfV6,
              nftLo + nftV6},
        State{"BlockWithServerListAndLan",
              {true, "", "", true, {{"198.51.100.20", 443}}},
              pfLo + pfV6 + pfDhcp + pfLan + pfList + pfDrop,
              nftLo + nftV6 + nftDhcp + nftLan + nftList + nftDrop},
        State{"BlockWithTwoServerListDestinations",
              {true, "", "", false, {{"198.51.100.20", 443}, {"198.51.100.21", 8443}}},
              pfLo + pfV6 + pfDhcp + pfList +
                  "pass out quick inet proto tcp to 198.51.100.21 port 8443 user root\n" + pfDrop,
              nftLo + nftV6 + nftDhcp + nftList +
                  "    ip daddr 198.51.100.21 tcp dport 8443 meta skuid 0 accept comment \"kill switch: the "
                  "helper's server list\"\n" +
                  nftDrop},
        // Only a plain address and a port that fits 16 bits reach the rule; each other destination
        // is left out alone.
        State{"UnusableServerListDestinations",
              {true,
               "",
               "",
               false,
               {{"any", 443},
                {"198.51.100.20 port 443 user root\npass out quick", 443},
                {"2001:db8::1", 443},
                {"198.51.100.21", 0},
                {"198.51.100.21", 65536},
                {"198.51.100.21", -443},
                {"198.51.100.20", 443}}},
              pfLo + pfV6 + pfDhcp + pfList + pfDrop,
              nftLo + nftV6 + nftDhcp + nftList + nftDrop},
        State{"OnWithTunServerAndLan",
              {true, "utun4", "203.0.113.7", true, {}},
              pfLo + pfV6 + pfTun + pfDhcp + pfServer + pfLan + pfDrop,
              nftLo + nftV6 + nftTun + nftDhcp + nftServer + nftLan + nftDrop},
        State{"OnWithTunAndServer",
              {true, "utun4", "203.0.113.7", false, {}},
              pfLo + pfV6 + pfTun + pfDhcp + pfServer + pfDrop,
              nftLo + nftV6 + nftTun + nftDhcp + nftServer + nftDrop},
        State{"OnWithoutTun",
              {true, "", "203.0.113.7", false, {}},
              pfLo + pfV6 + pfDhcp + pfServer + pfDrop,
              nftLo + nftV6 + nftDhcp + nftServer + nftDrop},
        State{"EmptyServerIP",
              {true, "utun4", "", false, {}},
              pfLo + pfV6 + pfTun + pfDhcp + pfDrop,
              nftLo + nftV6 + nftTun + nftDhcp + nftDrop},
        State{"ServerIPCarryingRules",
              {true, "utun4", "203.0.113.7\npass out quick all", false, {}},
              pfLo + pfV6 + pfTun + pfDhcp + pfDrop,
              nftLo + nftV6 + nftTun + nftDhcp + nftDrop},
        State{"ServerIPAny",
              {true, "utun4", "any", false, {}},
              pfLo + pfV6 + pfTun + pfDhcp + pfDrop,
              nftLo + nftV6 + nftTun + nftDhcp + nftDrop},
        State{"ServerIPAll",
              {true, "utun4", "all", false, {}},
              pfLo + pfV6 + pfTun + pfDhcp + pfDrop,
              nftLo + nftV6 + nftTun + nftDhcp + nftDrop},
        State{"ServerIPLo0",
              {true, "utun4", "lo0", false, {}},
              pfLo + pfV6 + pfTun + pfDhcp + pfDrop,
              nftLo + nftV6 + nftTun + nftDhcp + nftDrop},
        State{"TunNameCarryingRules",
              {true, "utun4 all\npass out quick", "203.0.113.7", false, {}},
              pfLo + pfV6 + pfDhcp + pfServer + pfDrop,
              nftLo + nftV6 + nftDhcp + nftServer + nftDrop}),
    [](const auto& info) { return std::string(info.param.name); });

bool serverRuleFor(const std::string& serverIP) {
  return renderPf({true, "", serverIP, false, {}}).find("pass out quick inet to " + serverIP + "\n") !=
         std::string::npos;
}

TEST(RulesText, OnlyADottedQuadReachesTheServerRule) {
  // Both ends of the range of an octet, 0 and 255, are accepted.
  for (const char* ip : {"0.0.0.0", "9.9.9.9", "203.0.113.7", "255.255.255.255", "10.20.30.40"}) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(serverRuleFor(ip));
  }
  // Each entry breaks the form in one way: an octet over 255, too few or too many parts, a leading
  // zero, surrounding space or a newline, a prefix length, IPv6, a name, hexadecimal, or a digit
  // outside ASCII.
  for (const char* ip : {"", "256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", " 1.2.3.4",
                         "1.2.3.4 ", "1.2.3.4/0", "1..2.3", "1.2.3.", "1.2.3.4\n", "1234.1.1.1", "::1",
                         "2001:db8::1", "proxy.example.com", "egress", "0x7f.0.0.1", "١.2.3.4"}) {
    SCOPED_TRACE(ip);
    EXPECT_FALSE(serverRuleFor(ip));
    EXPECT_EQ(renderPf({true, "", ip, false, {}}), pfLo + pfV6 + pfDhcp + pfDrop);
  }
}

TEST(RulesText, OnlyAPlainInterfaceNameReachesTheTunRule) {
  // Letters of either case, digits, dash, dot and underscore are accepted. The last name has 15
  // characters, the most Linux allows for an interface.
  for (const char* tun : {"utun4", "tun0", "wg-q.0_A", "abcdefghijklmno"}) {
    SCOPED_TRACE(tun);
    EXPECT_EQ(renderPf({true, tun, "", false, {}}),
              pfLo + pfV6 + "pass quick on " + tun + " all\n" + pfDhcp + pfDrop);
    EXPECT_EQ(renderNft({true, tun, "", false, {}}),
              nftFile(nftLo + nftV6 + "    oifname \"" + tun +
                      "\" accept comment \"kill switch: the tunnel\"\n" + nftDhcp + nftDrop));
  }
  // The first name is one character too long, at 16. The others hold a character that could end
  // the name or the rule in one of the two syntaxes. Without a tunnel rule the drop still applies,
  // so a bad name closes the tunnel and does not open anything else.
  for (const char* tun : {"abcdefghijklmnop", "utun 4", "utun\"4", "utun{4}", "utun4\n", "utun4;"}) {
    SCOPED_TRACE(tun);
    EXPECT_EQ(renderPf({true, tun, "", false, {}}), pfLo + pfV6 + pfDhcp + pfDrop);
    EXPECT_EQ(renderNft({true, tun, "", false, {}}), nftFile(nftLo + nftV6 + nftDhcp + nftDrop));
  }
}

}  // namespace
}  // namespace quillmar::firewall
