#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/outcome.hpp"
#include "core/settings.hpp"
#include "core/tool.hpp"

namespace quillmar::firewall {

// The pf anchor the daemon owns; it never touches the main rule set.
inline constexpr char PF_ANCHOR[] = "com.apple/250.Quillmar";

// A TCP destination: an IPv4 address and a port.
struct Destination {
  std::string ip;
  std::int64_t port = 0;
  bool operator==(const Destination&) const = default;
};

// What the packet filter must enforce while a connection is wanted. Each backend renders it
// in its own rule language.
struct Rules {
  bool killswitch = false;
  std::string tun;       // tunnel interface name; empty when none was found
  std::string serverIP;  // proxy server address
  bool lan = false;      // local networks stay reachable with the kill switch on
  // Where the helper's own server-list requests go out with the kill switch on: root's TCP to
  // these alone.
  std::vector<Destination> serverList;
};

// Each step either takes effect whole or fails and leaves the rules that were in force; the
// failure says why, in the packet filter's own words where it gave any.
class Backend {
 public:
  virtual ~Backend() = default;
  // Replaces the daemon's rules with `rules`.
  virtual Outcome<> load(const Rules& rules) = 0;
  // Removes the daemon's rules and gives back what the loads took from the packet filter.
  virtual Outcome<> remove() = 0;
};

// The backend the settings choose, running its tool through `tools`.
std::unique_ptr<Backend> makeBackend(const Settings& settings, ToolRunner tools);

}  // namespace quillmar::firewall
