#include "firewall/pf.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/files.hpp"
#include "firewall/rules.hpp"

namespace quillmar::firewall {
namespace {

constexpr Wording pfWording{
    .loopback = "pass quick on lo0 all\n",
    .ipv6 = "block return out quick inet6 all\n",
    .tunBefore = "pass quick on ",
    .tunAfter = " all\n",
    .dhcp = "pass out quick inet proto udp from any port 68 to any port 67\n",
    .serverBefore = "pass out quick inet to ",
    .serverAfter = "\n",
    .lan = "pass quick inet to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 }\n",
    .drop = "block drop out quick all\n",
};

// The reference token pfctl -E prints after "Token : ". Without digits there is nothing to give
// back, so that counts as no token and the next load asks again.
std::optional<std::string> tokenIn(std::string_view output) {
  constexpr std::string_view marker = "Token : ";
  const auto at = output.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = output.substr(at + marker.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

// pf stays enabled while anyone holds a reference. The daemon's is taken by a load while it holds
// none and given back by the next removal.
class Pf final : public Backend {
 public:
  Pf(const Settings& s, ToolRunner r) : run(std::move(r)), pfctl(s.tools.pfctl), path(s.run + "/pf.rules") {}

  void load(const Rules& rules) override {
    // A failed write leaves the old file, and the tool loads whatever is there.
    replaceFile(path, renderPf(rules), 0600);
    run(pfctl, {"-a", PF_ANCHOR, "-f", path});
    if (token) return;
    if (const auto enabled = run(pfctl, {"-E"})) token = tokenIn(enabled->output);
  }

  void remove() override {
    run(pfctl, {"-a", PF_ANCHOR, "-F", "all"});
    if (!token) return;
    run(pfctl, {"-X", *token});
    token.reset();
  }

 private:
  ToolRunner run;
  std::string pfctl;
  std::string path;
  std::optional<std::string> token;  // unguarded: the engine never loads and removes at once
};

}  // namespace

std::string renderPf(const Rules& rules) { return ruleLines(rules, pfWording); }

std::unique_ptr<Backend> makePf(const Settings& settings, ToolRunner run) {
  return std::make_unique<Pf>(settings, std::move(run));
}

}  // namespace quillmar::firewall
