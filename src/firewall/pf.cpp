#include "firewall/pf.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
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

// Longer than any token pf hands out, which is a 64-bit number.
constexpr std::size_t TOKEN_FILE_LIMIT = 64;

// The reference token pfctl -E prints after "Token : ". Without digits there is nothing to give
// back, so that counts as no token.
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

// The token an earlier run of the daemon kept at `path`; pf does not free a reference when the
// process that took it ends.
std::optional<std::string> storedToken(const std::string& path) {
  const std::string text = readAll(openRegular(path).get());
  if (text.size() > TOKEN_FILE_LIMIT) return std::nullopt;
  const std::optional<std::string> token = tokenIn("Token : " + text);
  return token && *token + "\n" == text ? token : std::nullopt;
}

// pf stays enabled while anyone holds a reference, and anyone's `pfctl -d` stops it and drops
// every reference without a word to their holders. So each load takes a new reference and only
// then gives back the one before, which may have died: after every load the daemon holds exactly
// one, and it is alive. Asking `pfctl -s info` instead costs the same one call, and an "Enabled"
// there may rest on another program's reference alone. The token is kept in the run directory,
// for the next run to give back after a crash.
class Pf final : public Backend {
 public:
  Pf(const Settings& s, ToolRunner r)
      : run(std::move(r)), pfctl(s.tools.pfctl), path(s.run + "/pf.rules"), tokenPath(s.run + "/pf.token") {}

  Outcome<> load(const Rules& rules) override {
    const Outcome<> loaded = loadRulesFile(path, renderPf(rules), [&] {
      return pfctlRan({"-a", PF_ANCHOR, "-f", path});
    });
    if (!loaded) return loaded;
    return renewReference();
  }

  Outcome<> remove() override {
    // A reference given back while the rules stay would disable pf for others that rely on it.
    if (const Outcome<> flushed = pfctlRan({"-a", PF_ANCHOR, "-F", "all"}); !flushed) return flushed;
    // Read here, not when made: the daemon makes its backend before it secures the run directory.
    if (!token) token = storedToken(tokenPath);
    // The rules are gone; a reference that cannot be given back is not held any more (pf dropped
    // it, or never knew it), so trying again would not help.
    if (token) giveBack(*token);
    forget();
    return {};
  }

 private:
  Outcome<> pfctlRan(const std::vector<std::string>& args) {
    const Outcome<ToolResult> ran = run(pfctl, args);
    if (!ran) return Failure{"pfctl " + args.front() + ": " + ran.error()};
    return reported("pfctl " + args.front(), ran->status, ran->output);
  }

  Outcome<> renewReference() {
    const Outcome<ToolResult> enabled = run(pfctl, {"-E"});
    if (!enabled) return Failure{"pfctl -E: " + enabled.error()};
    // A token printed is a reference held, whatever the status says.
    const std::optional<std::string> fresh = tokenIn(enabled->output);
    if (fresh) {
      const std::optional<std::string> previous = std::exchange(token, fresh);
      keep(*fresh);
      if (previous) giveBack(*previous);  // one that died with a `pfctl -d` cannot be given back
    }
    if (const Outcome<> status = reported("pfctl -E", enabled->status, enabled->output); !status)
      return status;
    if (!fresh) return Failure{"pfctl -E gave no reference token"};
    return {};
  }

  void giveBack(const std::string& reference) {
    if (const Outcome<> released = pfctlRan({"-X", reference}); !released)
      log("pf reference " + reference + " not given back: " + released.error(), LogLevel::warning);
  }

  void keep(const std::string& reference) {
    if (!replaceFile(tokenPath, reference + "\n", 0600))
      log("pf reference " + reference + " not kept: " + tokenPath + " could not be written", LogLevel::warning);
  }

  void forget() {
    token.reset();
    ::unlink(tokenPath.c_str());
  }

  ToolRunner run;
  std::string pfctl;
  std::string path;
  std::string tokenPath;
  std::optional<std::string> token;  // unguarded: the engine never loads and removes at once
};

}  // namespace

std::string renderPf(const Rules& rules) { return ruleLines(rules, pfWording); }

std::unique_ptr<Backend> makePf(const Settings& settings, ToolRunner run) {
  return std::make_unique<Pf>(settings, std::move(run));
}

}  // namespace quillmar::firewall
