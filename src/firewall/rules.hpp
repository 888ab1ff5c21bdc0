#pragma once

#include <string>
#include <string_view>

#include "core/outcome.hpp"
#include "firewall/firewall.hpp"

namespace quillmar::firewall {

// One backend's words for each rule. `ruleLines` alone decides which rules apply and in which
// order, so every backend enforces the same thing. Each text is whole lines ending in a line feed;
// the interface name and the server address go between their `before` and `after`, and a
// server-list destination's address and port between `serverListBefore`, `serverListPort` and
// `serverListAfter`.
struct Wording {
  std::string_view loopback;
  std::string_view ipv6;
  std::string_view tunBefore, tunAfter;
  std::string_view dhcp;
  std::string_view serverBefore, serverAfter;
  std::string_view lan;
  std::string_view serverListBefore, serverListPort, serverListAfter;
  std::string_view drop;
};

std::string ruleLines(const Rules& rules, const Wording& wording);

// What a packet-filter tool reported: nothing when `status` is 0, else a failure with `tool`, the
// status and the first line of `output`.
Outcome<> reported(std::string_view tool, int status, std::string_view output);

}  // namespace quillmar::firewall
