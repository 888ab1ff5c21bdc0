// Test entry: as root, every test process moves into a network namespace of its own first, so
// tun devices, firewall tables and ports it makes never touch the host or another test.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/support.hpp"

namespace {

bool ownNetwork = false;

bool enterPrivateNetwork() {
#if defined(__APPLE__)
  return false;  // no network namespaces; the tests are only built for macOS
#else
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
#endif
}

}  // namespace

bool quillmar::test::privateNetwork() { return ownNetwork; }

int main(int argc, char** argv) {
  ownNetwork = enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
