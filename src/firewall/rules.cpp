#include "firewall/rules.hpp"

#include <utility>

#include "core/host.hpp"
#include "firewall/nft.hpp"
#include "firewall/pf.hpp"

namespace quillmar::firewall {
namespace {

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// Interface names are short words; one that is not cannot be the tunnel and must not reach the
// rules text, where it could change what a rule means or make the whole file fail to load.
bool plainInterfaceName(std::string_view s) {
  constexpr std::size_t maxLength = 15;  // IFNAMSIZ less the terminator on Linux and macOS
  if (s.empty() || s.size() > maxLength) return false;
  for (char c : s)
    if (!(asciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

std::string ruleLines(const Rules& rules, const Wording& w) {
  std::string text;
  text.append(w.loopback).append(w.ipv6);
  if (!rules.killswitch) return text;
  if (plainInterfaceName(rules.tun)) text.append(w.tunBefore).append(rules.tun).append(w.tunAfter);
  text.append(w.dhcp);
  // The server address comes from the server list. Anything but a plain IPv4 address could widen
  // the rule ("any", an interface name, a host name) or add rules of its own (a line feed).
  if (dottedQuad(rules.serverIP)) text.append(w.serverBefore).append(rules.serverIP).append(w.serverAfter);
  if (rules.lan) text.append(w.lan);
  text.append(w.drop);
  return text;
}

std::unique_ptr<Backend> makeBackend(const Settings& settings, ToolRunner run) {
  return settings.firewall == FirewallKind::pf ? makePf(settings, std::move(run))
                                               : makeNft(settings, std::move(run));
}

}  // namespace quillmar::firewall
