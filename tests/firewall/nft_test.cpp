#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/opts.hpp"
#include "core/settings.hpp"
#include "core/tool.hpp"
#include "directory/servers.hpp"
#include "firewall/firewall.hpp"
#include "support/https_fixture.hpp"
#include "support/outcome_matchers.hpp"
#include "support/support.hpp"
#include "support/tunnel_probe.hpp"
#include "tunnel/standin.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kNft[] = "/usr/sbin/nft";
constexpr std::uint16_t kPort = 4000;

// Addresses of the peer namespace behind the veth pair. Proxy and other lie outside every local
// range, so only the rules for the server address and for the tunnel interface can let them through.
constexpr char kProxy[] = "198.18.0.2";
constexpr char kOther[] = "198.18.0.3";
constexpr char kLan[] = "192.168.77.2";
constexpr char kV6[] = "fd00:77::2";
constexpr char kVeth[] = "qmfw0";
constexpr char kOurMac[] = "02:00:00:00:00:01";
constexpr char kPeerMac[] = "02:00:00:00:00:02";

int counter = 0;

// The number of this test's own network namespace. No other namespace alive has it, so a name
// made from it is this test's alone, unlike a pid in a pid namespace of its own.
std::string ownNamespaceNumber() {
  struct stat st {};
  ::stat("/proc/self/ns/net", &st);
  return std::to_string(st.st_ino);
}

// What a TCP connect to `address` comes to within half a second.
std::string reach(const std::string& address, std::uint16_t port = kPort) {
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return "bad address";
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 1) {
      socklen_t n = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
    } else {
      err = ETIMEDOUT;
    }
  }
  ::close(fd);
  return err == 0 ? "connected" : err == ETIMEDOUT ? "no answer" : std::strerror(err);
}

int listenOn(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0, on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(kPort);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(kPort);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The test's own network namespace is joined by a veth pair to a second, named one whose listener
// answers on every address. The kernel completes the handshakes, so nobody needs to accept.
class NftTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLMAR_REQUIRE_PRIVATE_NETWORK();
    peer = "qmfw-" + ownNamespaceNumber() + "-" + std::to_string(counter++);
    // A test that was killed leaves the name behind, as an empty file. No namespace alive can
    // hold it, since ours has the number.
    std::filesystem::remove("/run/netns/" + peer);
    ip({"netns", "add", peer});
    made = true;
    // Fixed link addresses and permanent neighbours: no address resolution to wait for, so each
    // connect meets only the rules.
    ip({"link", "add", kVeth, "address", kOurMac, "type", "veth", "peer", "name", "qmfw1", "address",
        kPeerMac, "netns", peer});
    for (const char* a : {"198.18.0.1/24", "192.168.77.1/24", "fd00:77::1/64"})
      ip({"addr", "add", a, "dev", kVeth, "nodad"});
    for (const char* a : {kProxy, kOther, kLan, kV6})
      ip({"neigh", "add", a, "lladdr", kPeerMac, "dev", kVeth, "nud", "permanent"});
    ip({"link", "set", kVeth, "up"});
    for (const char* a : {"198.18.0.2/24", "198.18.0.3/24", "192.168.77.2/24", "fd00:77::2/64"})
      ip({"-n", peer, "addr", "add", a, "dev", "qmfw1", "nodad"});
    for (const char* a : {"198.18.0.1", "192.168.77.1", "fd00:77::1"})
      ip({"-n", peer, "neigh", "add", a, "lladdr", kOurMac, "dev", "qmfw1", "nud", "permanent"});
    ip({"-n", peer, "link", "set", "qmfw1", "up"});
    ip({"-n", peer, "link", "set", "lo", "up"});
    std::thread([this] {
      const int ns = ::open(("/run/netns/" + peer).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) peerListener = listenOn(AF_INET6);
      if (ns >= 0) ::close(ns);
    }).join();
    ASSERT_GE(peerListener, 0) << "no listener in " << peer;
    loopbackListener = listenOn(AF_INET);
    ASSERT_GE(loopbackListener, 0);
    settings.run = dir.str();
    settings.firewall = FirewallKind::nft;
    filter = firewall::makeBackend(settings, runTool);
  }

  void TearDown() override {
    for (int fd : {peerListener, loopbackListener})
      if (fd >= 0) ::close(fd);
    if (!made) return;
    // Every test of this process shares its namespace: the next one starts without tables.
    runTool(kNft, {"flush", "ruleset"});
    // The pair goes with the peer namespace only once the kernel has cleaned that up, some time
    // later; the next test makes a pair of the same name.
    runTool(kIp, {"link", "delete", kVeth});
    runTool(kIp, {"netns", "delete", peer});
  }

  void ip(const std::vector<std::string>& args) {
    const auto r = runTool(kIp, args);
    ASSERT_EQ(r->status, 0) << r->output;
  }

  void load(const firewall::Rules& rules) {
    filter->load(rules);
    ASSERT_TRUE(haveOurTable());
  }

  static std::string tables() { return runTool(kNft, {"list", "tables"})->output; }
  static bool haveOurTable() { return runTool(kNft, {"list", "table", "inet", "quillmar"})->status == 0; }

  void expectAllPass() {
    for (const char* a : {"127.0.0.1", kProxy, kOther, kLan, kV6}) EXPECT_EQ(reach(a), "connected") << a;
  }

  std::string peer;
  bool made = false;
  int peerListener = -1;
  int loopbackListener = -1;
  test::TempDir dir;
  Settings settings;
  std::unique_ptr<firewall::Backend> filter;
};

TEST_F(NftTraffic, KillSwitchLetsOutOnlyLoopbackAndTheProxyUntilRemoved) {
  expectAllPass();
  Tunnel e(settings, runTool);
  TunnelProbe::set(e, {.want = true, .killswitch = true, .serverIP = kProxy, .lan = false, .cfg = nullptr});
  TunnelProbe::syncFirewall(e);
  ASSERT_EQ(tables(), "table inet quillmar\n");
  EXPECT_EQ(reach("127.0.0.1"), "connected");
  EXPECT_EQ(reach(kProxy), "connected");
  EXPECT_EQ(reach(kOther), "no answer");
  EXPECT_EQ(reach(kLan), "no answer");
  EXPECT_EQ(reach(kV6), "Connection refused");

  e.removeFirewall();
  EXPECT_EQ(tables(), "");
  expectAllPass();
}

TEST_F(NftTraffic, LocalNetworksPassOnlyWithLan) {
  load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = true});
  EXPECT_EQ(reach(kLan), "connected");
  EXPECT_EQ(reach(kOther), "no answer");
  EXPECT_EQ(reach(kV6), "Connection refused");
}

TEST_F(NftTraffic, TunnelInterfacePassesEverythingButIpv6) {
  load({.killswitch = true, .tun = kVeth, .serverIP = "", .lan = false});
  EXPECT_EQ(reach(kOther), "connected");
  EXPECT_EQ(reach(kLan), "connected");
  EXPECT_EQ(reach(kV6), "Connection refused");
}

TEST_F(NftTraffic, WithoutTheKillSwitchOnlyIpv6IsRefused) {
  load({.killswitch = false, .tun = "", .serverIP = kProxy, .lan = false});
  EXPECT_EQ(reach(kOther), "connected");
  EXPECT_EQ(reach(kLan), "connected");
  EXPECT_EQ(reach(kV6), "Connection refused");
}

TEST_F(NftTraffic, EachLoadReplacesTheWholeTable) {
  load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = false});
  load({.killswitch = true, .tun = "", .serverIP = kOther, .lan = false});
  EXPECT_EQ(reach(kOther), "connected");
  EXPECT_EQ(reach(kProxy), "no answer");
  load({.killswitch = false, .tun = "", .serverIP = "", .lan = false});
  EXPECT_EQ(reach(kProxy), "connected");
}

TEST_F(NftTraffic, HostileValuesFailClosed) {
  load({.killswitch = true,
        .tun = "qmfw0\" accept\n    accept\n    oifname \"x",
        .serverIP = std::string(kProxy) + " accept\n    accept\n    ip daddr " + kProxy,
        .lan = false});
  EXPECT_EQ(reach(kProxy), "no answer");
  EXPECT_EQ(reach(kOther), "no answer");
}

TEST_F(NftTraffic, RemoveTouchesNoOtherTableAndToleratesAMissingOne) {
  const auto made =
      runTool(kNft, {"add table ip quillmar; add table inet bystander; "
                     "add chain inet bystander output { type filter hook output priority 10; }"});
  ASSERT_EQ(made->status, 0) << made->output;
  filter->remove();  // nothing of ours loaded yet
  load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = false});
  filter->remove();
  filter->remove();
  EXPECT_EQ(tables(), "table ip quillmar\ntable inet bystander\n");
  expectAllPass();
}

// A table another netlink socket owns is one the kernel lets nobody else change: the library's
// refusal comes back as the outcome, in nft's words, and nothing is printed.
TEST_F(NftTraffic, WhatTheKernelRefusesComesBackAsTheOutcome) {
  nft_ctx* owner = nft_ctx_new(NFT_CTX_DEFAULT);
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(nft_run_cmd_from_buffer(owner, "add table inet quillmar { flags owner; }"), 0);
  const test::TempDir errDir;
  const std::string errPath = errDir.str() + "/stderr";
  const int saved = ::dup(2);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(err, 2);
  const Outcome<> loaded = filter->load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = false});
  const Outcome<> removed = filter->remove();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(err);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "nft failed with status -1: " + settings.run +
                                "/nft.rules:1:1-20: Error: Could not process rule: Operation not permitted");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(),
            "nft failed with status -1: Error: Could not process rule: Operation not permitted");
  EXPECT_EQ(test::readFile(errPath), "");

  nft_ctx_free(owner);  // the table goes with its owner's socket
  EXPECT_TRUE(filter->remove());
  expectAllPass();
}

// The listing leaves out the family of the reset rule; its comment says that it is for IPv6 only.
TEST_F(NftTraffic, TheListingSaysWhatEachRuleIsFor) {
  load({.killswitch = true, .tun = kVeth, .serverIP = kProxy, .lan = true});
  const std::string listing = runTool(kNft, {"list", "table", "inet", "quillmar"})->output;
  std::size_t rules = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("accept") == std::string::npos && line.find("reject") == std::string::npos &&
        line.find("drop") == std::string::npos)
      continue;
    if (line.find("policy accept") != std::string::npos) continue;
    ++rules;
    EXPECT_NE(line.find(" comment \""), std::string::npos) << line;
  }
  EXPECT_EQ(rules, 8u) << listing;
  EXPECT_NE(listing.find("reject with tcp reset comment \"IPv6 only: TCP refused at once"), std::string::npos)
      << listing;
}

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
