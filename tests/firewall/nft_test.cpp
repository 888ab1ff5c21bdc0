/*
 * Loads rule sets through the nft backend into a live kernel table and judges them by what real
 * connects come to, not by the rule text. The fixture builds a network with a peer, then the
 * backend; a test hands that backend a Rules value and probes one address after another. A connect
 * that the table drops ends as "no answer", while one it rejects ends at once as "Connection
 * refused". A derived fixture adds a third namespace, whose traffic is forwarded and so meets the
 * forward hook instead of the output hook.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/settings.hpp"
#include "core/tool.hpp"
#include "firewall/firewall.hpp"
#include "support/peer_network.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

using test::kLan;
using test::kNft;
using test::kOther;
using test::kProxy;
using test::kV6;
using test::kVeth;
using test::reach;

// The nft backend, in the test's namespace joined to a peer's.
class NftTraffic : public test::PeerNetwork {
 protected:
  // The kind has to be set before makeBackend runs, since it is what selects nft over pf.
  void SetUp() override {
    PeerNetwork::SetUp();
    settings.run = dir.str();
    settings.firewall = FirewallKind::nft;
    filter = firewall::makeBackend(settings, runTool);
  }

  // ASSERT_TRUE leaves only this helper, so the calling test goes on after a failure. The table's
  // presence shows that something was loaded; which rules it holds is for the probes that follow
  // to show.
  void load(const firewall::Rules& rules) {
    filter->load(rules);
    ASSERT_TRUE(haveOurTable());
  }

  // One line for each table of the namespace, as "table inet quillmar\n", and an empty string when
  // there is none, so a comparison with the whole output also rules out leftovers.
  static std::string tables() { return runTool(kNft, {"list", "tables"})->output; }
  // nft exits with a nonzero status when the table does not exist, so the status alone answers.
  static bool haveOurTable() { return runTool(kNft, {"list", "table", "inet", "quillmar"})->status == 0; }

  Settings settings;
  std::unique_ptr<firewall::Backend> filter;
};

// Calls the backend directly, because the exact table listing checked next is stricter than the
// check in load. IPv6 is refused and not left unanswered because its rule rejects, while the other
// addresses fall through to the final drop.
TEST_F(NftTraffic, KillSwitchLetsOutOnlyLoopbackAndTheProxyUntilRemoved) {
  expectAllPass();
  filter->load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = false, .serverList = {}});
  ASSERT_EQ(tables(), "table inet quillmar\n");
  EXPECT_EQ(reach("127.0.0.1"), "connected");
  EXPECT_EQ(reach(kProxy), "connected");
  EXPECT_EQ(reach(kOther), "no answer");
  EXPECT_EQ(reach(kLan), "no answer");
  EXPECT_EQ(reach(kV6), "Connection refused");

  filter->remove();
  EXPECT_EQ(tables(), "");
  expectAllPass();
}

// IPv6 stays refused with LAN access on: its rule stands before the accept for local networks,
// which names IPv4 ranges only.
TEST_F(NftTraffic, LocalNetworksPassOnlyWithLan) {
  load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = true, .serverList = {}});
  EXPECT_EQ(reach(kLan), "connected");
  EXPECT_EQ(reach(kOther), "no answer");
  EXPECT_EQ(reach(kV6), "Connection refused");
}

// The veth towards the peer plays the tunnel here, so the accept on the outgoing interface covers
// every IPv4 probe and no server address is needed. The IPv6 rule comes before that accept, hence
// the refusal.
TEST_F(NftTraffic, TunnelInterfacePassesEverythingButIpv6) {
  load({.killswitch = true, .tun = kVeth, .serverIP = "", .lan = false, .serverList = {}});
  EXPECT_EQ(reach(kOther), "connected");
  EXPECT_EQ(reach(kLan), "connected");
  EXPECT_EQ(reach(kV6), "Connection refused");
}

TEST_F(NftTraffic, WithoutTheKillSwitchOnlyIpv6IsRefused) {
  load({.killswitch = false, .tun = "", .serverIP = kProxy, .lan = false, .serverList = {}});
  EXPECT_EQ(reach(kOther), "connected");
  EXPECT_EQ(reach(kLan), "connected");
  EXPECT_EQ(reach(kV6), "Connection refused");
}

// Were the second load to add its rules to the first, kProxy would still be accepted and connect.
// The third load has to take the drop away as well, or kProxy would stay unanswered.
TEST_F(NftTraffic, EachLoadReplacesTheWholeTable) {
  load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = false, .serverList = {}});
  load({.killswitch = true, .tun = "", .serverIP = kOther, .lan = false, .serverList = {}});
  EXPECT_EQ(reach(kOther), "connected");
  EXPECT_EQ(reach(kProxy), "no answer");
  load({.killswitch = false, .tun = "", .serverIP = "", .lan = false, .serverList = {}});
  EXPECT_EQ(reach(kProxy), "connected");
}

// What reach(address) comes to for a process of the user `uid`.
std::string reachAs(uid_t uid, const std::string& address) {
  // The probe runs in a child because giving up root cannot be undone in the test's own process.
  // The result travels back as the exit status: 0 connected, 1 no answer, 2 any other outcome, 3
  // when the user could not be taken on.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process would no longer have the privilege to change
    // it. _exit keeps the child from running the exit handlers and flushing the buffers it
    // inherited from the test.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const std::string reached = reach(address);
    ::_exit(reached == "connected" ? 0 : reached == "no answer" ? 1 : 2);
  }
  int status = 0;
  // A failed fork, a failed wait and a child ended by a signal all land here, as none of them
  // leaves an exit status to read.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "no child";
  switch (WEXITSTATUS(status)) {
    case 0:
      return "connected";
    case 1:
      return "no answer";
    case 3:
      return "no such user";
    default:
      return "refused";
  }
}

// The server list rule matches address, TCP port and socket owner together. The first load varies
// the user and the address against it, the second only the port: with kPort + 1 in the rule, the
// same root connect to kOther falls through to the drop.
TEST_F(NftTraffic, BlockLetsOutOnlyRootsTcpToTheServerListDestination) {
  constexpr uid_t nobody = 65534;
  load({.killswitch = true,
        .tun = "",
        .serverIP = "",
        .lan = false,
        .serverList = {{.ip = kOther, .port = test::kPort}}});
  EXPECT_EQ(reach(kOther), "connected");
  EXPECT_EQ(reachAs(nobody, kOther), "no answer");
  EXPECT_EQ(reach(kProxy), "no answer");
  EXPECT_EQ(reach(kLan), "no answer");
  EXPECT_EQ(reach(kV6), "Connection refused");

  load({.killswitch = true,
        .tun = "",
        .serverIP = "",
        .lan = false,
        .serverList = {{.ip = kOther, .port = test::kPort + 1}}});
  EXPECT_EQ(reach(kOther), "no answer");
}

// Pasted into the rule text as they are, either value would end its own rule and add a bare
// accept, which would let kOther connect. The backend leaves out both rules instead and keeps the
// final drop, so even the address at the start of serverIP gets no answer.
TEST_F(NftTraffic, HostileValuesFailClosed) {
  load({.killswitch = true,
        .tun = "qmfw0\" accept\n    accept\n    oifname \"x",
        .serverIP = std::string(kProxy) + " accept\n    accept\n    ip daddr " + kProxy,
        .lan = false,
        .serverList = {}});
  EXPECT_EQ(reach(kProxy), "no answer");
  EXPECT_EQ(reach(kOther), "no answer");
}

TEST_F(NftTraffic, RemoveTouchesNoOtherTableAndToleratesAMissingOne) {
  // The first table shares our name but not our family, so a removal that went by name alone would
  // take it too. The second has a hook on the same path as ours.
  const auto made =
      runTool(kNft, {"add table ip quillmar; add table inet bystander; "
                     "add chain inet bystander output { type filter hook output priority 10; }"});
  ASSERT_EQ(made->status, 0) << made->output;
  filter->remove();  // nothing of ours loaded yet
  load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = false, .serverList = {}});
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
  // Descriptor 2 itself is redirected, which also catches what a C library writes. No ASSERT
  // stands between here and the restoring dup2, since an early return would leave the rest of the
  // run without its stderr; the outcomes are kept and checked afterwards.
  const int saved = ::dup(2);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(err, 2);
  const Outcome<> loaded =
      filter->load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = false, .serverList = {}});
  const Outcome<> removed = filter->remove();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(err);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "nft failed with status -1: Error: Could not process rule: Operation not permitted");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(),
            "nft failed with status -1: Error: Could not process rule: Operation not permitted");
  EXPECT_EQ(test::readFile(errPath), "");

  nft_ctx_free(owner);  // the table goes with its owner's socket
  // With the table already gone, a removal that finds nothing to remove still counts as a success.
  EXPECT_TRUE(filter->remove());
  expectAllPass();
}

// The listing leaves out the family that a reject implies: the IPv6 refusals stand in a chain of
// their own, which only IPv6 reaches.
TEST_F(NftTraffic, TheListingSaysWhatEachRuleIsFor) {
  // Tunnel, server and LAN are all set so that each of their rules appears. Nine lines carry a
  // verdict: two rejects in ipv6_refused, five accepts and the drop in verdicts, and the accept
  // for replies in forward. Jumps are not counted, and the chains' policy lines are skipped.
  load({.killswitch = true, .tun = kVeth, .serverIP = kProxy, .lan = true, .serverList = {}});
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
  EXPECT_EQ(rules, 9u) << listing;
  const std::size_t ipv6Chain = listing.find("\tchain ipv6_refused {\n");
  const std::size_t reset = listing.find("reject with tcp reset");
  ASSERT_NE(ipv6Chain, std::string::npos) << listing;
  EXPECT_GT(reset, ipv6Chain) << listing;
  EXPECT_LT(reset, listing.find("\t}", ipv6Chain)) << listing;
  // "meta nfproto ipv6 " is 18 characters long, so the two positions agree only if the first jump
  // directly follows that match. Were both texts absent, npos + 18 would wrap to 17 and the
  // comparison would fail, as it should. The next check makes this jump the only one.
  EXPECT_EQ(listing.find("jump ipv6_refused"), listing.find("meta nfproto ipv6 jump ipv6_refused") + 18)
      << listing;
  EXPECT_EQ(listing.find("jump ipv6_refused"), listing.rfind("jump ipv6_refused")) << listing;
}

// A second namespace, a guest (as a container or a virtual machine would be), whose traffic the
// test's namespace routes to the peer: the host forwards it, and the host's rules meet it.
class ForwardedTraffic : public NftTraffic {
 protected:
  void SetUp() override {
    NftTraffic::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked before building on that network.
    if (IsSkipped() || HasFatalFailure()) return;
    guest = peer + "-guest";
    std::filesystem::remove("/run/netns/" + guest);
    ip({"netns", "add", guest});
    // Set before the links and routes are made, so that TearDown also clears away a setup that
    // stopped halfway.
    guestMade = true;
    // Both ends get fixed hardware addresses so that the permanent neighbour entries below can
    // name them; no probe then depends on ARP.
    ip({"link", "add", "qmfw2", "address", kHostMac, "type", "veth", "peer", "name", "qmfw3", "address",
        kGuestMac, "netns", guest});
    ip({"addr", "add", "100.64.0.1/30", "dev", "qmfw2", "nodad"});
    ip({"neigh", "add", kGuest, "lladdr", kGuestMac, "dev", "qmfw2", "nud", "permanent"});
    ip({"link", "set", "qmfw2", "up"});
    ip({"-n", guest, "addr", "add", std::string(kGuest) + "/30", "dev", "qmfw3", "nodad"});
    ip({"-n", guest, "neigh", "add", "100.64.0.1", "lladdr", kHostMac, "dev", "qmfw3", "nud", "permanent"});
    ip({"-n", guest, "link", "set", "qmfw3", "up"});
    ip({"-n", guest, "route", "add", "default", "via", "100.64.0.1"});
    // The way back: the peer sends its replies to the guest through the test's namespace.
    ip({"-n", peer, "route", "add", "100.64.0.0/30", "via", "198.18.0.1"});
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";  // this namespace's
  }
  void TearDown() override {
    if (guestMade) {
      // Deleting one end of a veth pair deletes the other too. The base's network goes last, in
      // the reverse order of SetUp.
      runTool(test::kIp, {"link", "delete", "qmfw2"});
      runTool(test::kIp, {"netns", "delete", guest});
    }
    NftTraffic::TearDown();
  }

  // What a connect from the guest to `address` comes to, as `reach` says it.
  std::string reachFromGuest(const std::string& address) const {
    std::string reached = "the guest's namespace could not be entered";
    // setns moves only the calling thread, so a short-lived thread enters the guest's namespace
    // while the test's own thread, and the nft runs it starts, stay in the host's. The join comes
    // before `reached` is read.
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + guest).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) reached = reach(address);
      if (ns >= 0) ::close(ns);
    }).join();
    return reached;
  }

  static constexpr char kGuest[] = "100.64.0.2";  // outside every local range
  static constexpr char kHostMac[] = "02:00:00:00:01:01";
  static constexpr char kGuestMac[] = "02:00:00:00:01:02";
  std::string guest;
  bool guestMade = false;
};

// pf's block drop out meets every packet that leaves an interface, forwarded ones too; so does
// the nft table.
TEST_F(ForwardedTraffic, MeetsTheVerdictsOfTheHostsOwn) {
  // Taken before any load, this shows that routing works, so a later "no answer" comes from the
  // table.
  EXPECT_EQ(reachFromGuest(kOther), "connected") << "the guest's traffic is forwarded";
  load({.killswitch = true, .tun = "", .serverIP = kProxy, .lan = false, .serverList = {}});
  EXPECT_EQ(reachFromGuest(kOther), "no answer");
  EXPECT_EQ(reachFromGuest(kLan), "no answer");
  // The proxy's replies cross the forward hook as well, addressed to the guest, which no accept in
  // verdicts matches. They get through by the rule for the reply direction that stands before the
  // jump.
  EXPECT_EQ(reachFromGuest(kProxy), "connected");
  load({.killswitch = false, .tun = "", .serverIP = kProxy, .lan = false, .serverList = {}});
  EXPECT_EQ(reachFromGuest(kOther), "connected");
  filter->remove();
  EXPECT_EQ(reachFromGuest(kOther), "connected");
}

}  // namespace
}  // namespace quillmar
