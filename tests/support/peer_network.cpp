#include "support/peer_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/tool.hpp"

namespace quillmar::test {
namespace {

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

// Nobody accepts, so every probe that connects stays in the backlog until the test ends: this
// many probes at most.
constexpr int BACKLOG = 4096;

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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, BACKLOG) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string reach(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(kPort);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(kPort);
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

void PeerNetwork::SetUp() {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  peer = "qmfw-" + ownNamespaceNumber() + "-" + std::to_string(counter++);
  // A test that was killed leaves the name behind, as an empty file. No namespace alive can
  // hold it, since ours has the number.
  std::filesystem::remove("/run/netns/" + peer);
  ip({"netns", "add", peer});
  made = true;
  // Fixed link addresses and permanent neighbours: no address resolution to wait for, so each
  // connect meets only the rules.
  ip({"link", "add", kVeth, "address", kOurMac, "type", "veth", "peer", "name", "qmfw1", "address", kPeerMac,
      "netns", peer});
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
}

void PeerNetwork::TearDown() {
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

void PeerNetwork::ip(const std::vector<std::string>& args) {
  const auto r = runTool(kIp, args);
  ASSERT_EQ(r->status, 0) << r->output;
}

void PeerNetwork::expectAllPass() {
  for (const char* a : {"127.0.0.1", kProxy, kOther, kLan, kV6}) EXPECT_EQ(reach(a), "connected") << a;
}

}  // namespace quillmar::test
