#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace quillmar::test {

inline constexpr char kIp[] = "/usr/sbin/ip";
inline constexpr char kNft[] = "/usr/sbin/nft";
inline constexpr std::uint16_t kPort = 4000;

// Addresses of the peer namespace behind the veth pair. Proxy and other lie outside every local
// range, so only the rules for the server address and for the tunnel interface can let them through.
inline constexpr char kProxy[] = "198.18.0.2";
inline constexpr char kOther[] = "198.18.0.3";
inline constexpr char kLan[] = "192.168.77.2";
inline constexpr char kV6[] = "fd00:77::2";
inline constexpr char kVeth[] = "qmfw0";

// What a TCP connect to `address` on kPort comes to within half a second: "connected", "no answer" or the
// error's text.
std::string reach(const std::string& address);

// The test's own network namespace is joined by a veth pair to a second, named one whose listener
// answers on every address, and 127.0.0.1 answers too. The kernel completes the handshakes, so
// nobody needs to accept. Every nftables table is gone after each test.
class PeerNetwork : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void ip(const std::vector<std::string>& args);
  void expectAllPass();

  std::string peer;
  bool made = false;
  int peerListener = -1;
  int loopbackListener = -1;
  TempDir dir;
};

}  // namespace quillmar::test
