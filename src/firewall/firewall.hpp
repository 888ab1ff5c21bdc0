#pragma once

#include <memory>
#include <string>

#include "core/settings.hpp"
#include "core/sh.hpp"

namespace quillmar::firewall {

// The pf anchor the daemon owns; it never touches the main rule set.
inline constexpr char PF_ANCHOR[] = "com.apple/250.Quillmar";

// What the packet filter must enforce while a connection is wanted. Each backend renders it
// in its own rule language.
struct Rules {
  bool killswitch = false;
  std::string tun;       // tunnel interface name; empty when none was found
  std::string serverIP;  // proxy server address
  bool lan = false;      // local networks stay reachable with the kill switch on
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Replaces the daemon's rules with `rules`.
  virtual void load(const Rules& rules) = 0;
  // Removes the daemon's rules and gives back what the loads took from the packet filter.
  virtual void remove() = 0;
};

// The backend the settings choose, running its tool through `run`.
std::unique_ptr<Backend> makeBackend(const Settings& settings, ToolRunner run);

}  // namespace quillmar::firewall
