#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "config/engine_config.hpp"
#include "tunnel/tun.hpp"

namespace quillmar {

// The kernel's own list of addresses: no tool to start and no listing to parse.
std::optional<std::string> findTunInterface(const Settings&, const ToolRunner&) {
  in_addr tun{};
  ::inet_pton(AF_INET, TUN_ADDRESS, &tun);
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* a = all; a && !found; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == tun.s_addr)
      found = a->ifa_name;
  ::freeifaddrs(all);
  return found;
}

}  // namespace quillmar
