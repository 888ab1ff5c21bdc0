#include "firewall/rules.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.hpp"

namespace quillmar::firewall {
namespace {

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The server address comes from the server list. Anything but a plain IPv4 address could widen
// the rule ("any", an interface name, a host name) or add rules of its own (a line feed).
bool dottedQuad(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 3 && asciiDigit(s[n])) value = value * 10 + (s[n++] - '0');
    if (n == 0 || value > 255 || (n > 1 && s.front() == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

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
  if (dottedQuad(rules.serverIP)) text.append(w.serverBefore).append(rules.serverIP).append(w.serverAfter);
  if (rules.lan) text.append(w.lan);
  text.append(w.drop);
  return text;
}

void writeRulesFile(const std::string& path, std::string_view text) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool written = writeAll(fd, text);
  if (::close(fd) == 0 && written && ::rename(temp.c_str(), path.c_str()) == 0) return;
  ::unlink(temp.c_str());
}

std::unique_ptr<Backend> makeBackend(const Settings& settings) {
  return settings.firewall == FirewallKind::pf ? makePf(settings) : makeNft(settings);
}

}  // namespace quillmar::firewall
