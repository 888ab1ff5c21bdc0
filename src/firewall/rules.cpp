#include "firewall/rules.hpp"

#include <utility>

#include "core/host.hpp"
#include "core/text.hpp"

namespace quillmar::firewall {
namespace {

// Enough of a tool's reason for a log line; its first line names the fault.
constexpr std::size_t REASON_LIMIT = 200;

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

bool usablePort(std::int64_t port) { return port > 0 && port <= 65535; }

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
  for (const Destination& d : rules.serverList)
    if (dottedQuad(d.ip) && usablePort(d.port))
      text.append(w.serverListBefore)
          .append(d.ip)
          .append(w.serverListPort)
          .append(std::to_string(d.port))
          .append(w.serverListAfter);
  text.append(w.drop);
  return text;
}

Outcome<> reported(std::string_view tool, int status, std::string_view output) {
  if (status == 0) return {};
  std::string_view first = output.substr(0, output.find('\n'));
  std::string failure = std::string(tool) + " failed with status " + std::to_string(status);
  if (!first.empty() && validUtf8(first)) failure.append(": ").append(graphemePrefix(first, REASON_LIMIT));
  return Failure{failure};
}

}  // namespace quillmar::firewall
