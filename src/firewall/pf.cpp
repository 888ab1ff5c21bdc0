#include "firewall/pf.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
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
    .serverListBefore = "pass out quick inet proto tcp to ",
    .serverListPort = " port ",
    .serverListAfter = " user root\n",
    .drop = "block drop out quick all\n",
};

// Longer than any kept reference: a 64-bit token and a time in seconds.
constexpr std::size_t TOKEN_FILE_LIMIT = 64;

// Darwin's pfctl says this before anything else, on every run, when the kernel has no ALTQ.
constexpr std::string_view ALTQ_NOTICE = "No ALTQ support in kernel\nALTQ related functions disabled\n";

std::string_view withoutAltqNotice(std::string_view output) {
  if (output.substr(0, ALTQ_NOTICE.size()) == ALTQ_NOTICE) output.remove_prefix(ALTQ_NOTICE.size());
  return output;
}

std::int64_t secondsNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The digits that directly follow `marker` in `text`.
std::optional<std::string> digitsAfter(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + marker.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

// A reference on pf being enabled, and when the run of pf it was taken in began. pf names a
// reference by a hash of its kernel record, so once pf has stopped (anyone's `pfctl -d` drops
// every reference) the same number may be handed to another program: a reference is given back
// only while pf still runs the run it was taken in.
struct Reference {
  std::string token;
  std::int64_t runSince;  // seconds since the epoch
};

// pf tells its start to the second, and the daemon's clock is read a moment apart from pf's.
bool sameRun(std::int64_t a, std::int64_t b) { return a - b <= 1 && b - a <= 1; }

// When pf's current run began, from `pfctl -s info`'s "Status: Enabled for D days HH:MM:SS";
// none while it is disabled.
Outcome<std::optional<std::int64_t>> runSinceIn(std::string_view info) {
  if (info.find("Status: Disabled") != std::string_view::npos) return std::optional<std::int64_t>{};
  constexpr std::string_view marker = "Status: Enabled for ";
  const auto at = info.find(marker);
  unsigned days = 0, hours = 0, minutes = 0, seconds = 0;
  if (at == std::string_view::npos || std::sscanf(std::string(info.substr(at + marker.size(), 40)).c_str(),
                                                  "%u days %u:%u:%u", &days, &hours, &minutes, &seconds) != 4)
    return Failure{"pfctl -s info gave no status"};
  return std::optional<std::int64_t>{secondsNow() -
                                     (std::int64_t{days} * 86400 + hours * 3600 + minutes * 60 + seconds)};
}

// The reference an earlier run of the daemon kept at `path`; pf does not free a reference when the
// process that took it ends.
std::optional<Reference> storedReference(const std::string& path) {
  const std::string text = readAll(openRegular(path).get());
  if (text.size() > TOKEN_FILE_LIMIT) return std::nullopt;
  const std::optional<std::string> token = digitsAfter("Token : " + text, "Token : ");
  if (!token) return std::nullopt;
  const std::optional<std::string> since = digitsAfter(text, *token + " ");
  if (!since || *token + " " + *since + "\n" != text) return std::nullopt;
  return Reference{*token, std::stoll(*since)};
}

// pf stays enabled while anyone holds a reference, and anyone's `pfctl -d` stops it and drops
// every reference without a word to their holders. So each load first makes sure that the daemon
// holds a live reference, taking a new one when pf stopped since it took the last, and only then
// replaces the anchor's rules: a load that fails leaves the rules of before, and a load that works
// has them enforced. The reference is kept in the run directory, for the next run to give back
// after a crash.
class Pf final : public Backend {
 public:
  Pf(const Settings& s, ToolRunner r)
      : tools(std::move(r)),
        pfctl(s.tools.pfctl),
        path(s.run + "/" + PF_RULES_FILE),
        tokenPath(s.run + "/" + PF_TOKEN_FILE) {}

  Outcome<> load(const Rules& rules) override {
    // A start after a crash loads before it removes anything: the reference of the run before is
    // the one held, or it would never be given back.
    if (!reference) reference = storedReference(tokenPath);
    const Outcome<std::optional<std::int64_t>> running = runSince();
    if (!running) return Failure{running.error()};
    if (!holds(*running)) {
      // Dead with a stop of pf: never given back, its number may be another program's now.
      forget();
      if (const Outcome<> taken = takeReference(*running); !taken) return taken;
    }
    // A file that could not be written is not loaded: pfctl would load the one of before.
    if (!replaceFile(path, renderPf(rules), 0600)) return Failure{path + " could not be written"};
    return pfctlRan({"-a", PF_ANCHOR, "-f", path});
  }

  Outcome<> remove() override {
    // A reference given back while the rules stay would disable pf for others that rely on it.
    if (const Outcome<> flushed = pfctlRan({"-a", PF_ANCHOR, "-F", "all"}); !flushed) return flushed;
    // Read here, not when made: the daemon makes its backend before it secures the run directory.
    if (!reference) reference = storedReference(tokenPath);
    if (reference) {
      const Outcome<std::optional<std::int64_t>> running = runSince();
      if (running && holds(*running))
        giveBack(reference->token);
      else
        log("pf reference " + reference->token + " not given back: pf stopped since it was taken",
            LogLevel::warning);
    }
    forget();
    return {};
  }

 private:
  Outcome<ToolResult> pfctlRun(const std::vector<std::string>& args) {
    Outcome<ToolResult> ran = tools(pfctl, args);
    if (!ran) return Failure{"pfctl " + args.front() + ": " + ran.error()};
    ran->output = std::string(withoutAltqNotice(ran->output));
    return ran;
  }

  Outcome<> pfctlRan(const std::vector<std::string>& args) {
    const Outcome<ToolResult> ran = pfctlRun(args);
    if (!ran) return Failure{ran.error()};
    return reported("pfctl " + args.front(), ran->status, ran->output);
  }

  Outcome<std::optional<std::int64_t>> runSince() {
    const Outcome<ToolResult> info = pfctlRun({"-s", "info"});
    if (!info) return Failure{info.error()};
    if (const Outcome<> status = reported("pfctl -s", info->status, info->output); !status)
      return Failure{status.error()};
    return runSinceIn(info->output);
  }

  // The daemon's reference is alive: pf runs the run it was taken in.
  bool holds(const std::optional<std::int64_t>& running) const {
    return reference && running && sameRun(*running, reference->runSince);
  }

  // `running`: when pf's run began, as it stood before; none when pf was disabled, and so this
  // reference starts a run of its own. A pfctl that enables pf without printing a token leaves the
  // daemon holding none: the next load asks again.
  Outcome<> takeReference(const std::optional<std::int64_t>& running) {
    const Outcome<ToolResult> enabled = pfctlRun({"-E"});
    if (!enabled) return Failure{enabled.error()};
    const std::optional<std::string> fresh = digitsAfter(enabled->output, "Token : ");
    if (fresh) {
      reference = Reference{*fresh, running.value_or(secondsNow())};
      keep(*reference);
    }
    return reported("pfctl -E", enabled->status, enabled->output);
  }

  void giveBack(const std::string& token) {
    if (const Outcome<> released = pfctlRan({"-X", token}); !released)
      log("pf reference " + token + " not given back: " + released.error(), LogLevel::warning);
  }

  void keep(const Reference& r) {
    if (!replaceFile(tokenPath, r.token + " " + std::to_string(r.runSince) + "\n", 0600))
      log("pf reference " + r.token + " not kept: " + tokenPath + " could not be written", LogLevel::warning);
  }

  void forget() {
    reference.reset();
    ::unlink(tokenPath.c_str());
  }

  ToolRunner tools;
  std::string pfctl;
  std::string path;
  std::string tokenPath;
  std::optional<Reference> reference;  // unguarded: the tunnel never loads and removes at once
};

}  // namespace

std::string renderPf(const Rules& rules) { return ruleLines(rules, pfWording); }

std::unique_ptr<Backend> makePf(const Settings& settings, ToolRunner tools) {
  return std::make_unique<Pf>(settings, std::move(tools));
}

}  // namespace quillmar::firewall
