// Test entry: as root, every test process moves into a network namespace of its own first, so
// tun devices, firewall tables and ports it makes never touch the host or another test; and into
// a mount namespace of its own, so files it binds over the system's are seen by it and its
// children only.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/support.hpp"

namespace {

bool ownNetwork = false;
bool ownMounts = false;

bool enterPrivateNetwork() {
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
}

// Nothing mounted here may reach the host's namespace.
bool enterPrivateMounts() {
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

bool quillmar::test::privateNetwork() { return ownNetwork; }
bool quillmar::test::privateMounts() { return ownMounts; }

int main(int argc, char** argv) {
  ownNetwork = enterPrivateNetwork();
  ownMounts = enterPrivateMounts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
