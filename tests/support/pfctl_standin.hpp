#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/tool.hpp"
#include "support/support.hpp"
#include "support/tool_recorder.hpp"

namespace quillmar::test {

inline const std::string kToken = "12345678901234567890";
// The rules files of a connection to 203.0.113.7 without a tunnel interface, kill switch on and off.
inline const std::string kRulesOn =
    "pass quick on lo0 all\n"
    "block return out quick inet6 all\n"
    "pass out quick inet proto udp from any port 68 to any port 67\n"
    "pass out quick inet to 203.0.113.7\n"
    "block drop out quick all\n";
inline const std::string kRulesOff =
    "pass quick on lo0 all\n"
    "block return out quick inet6 all\n";

inline const std::string kPfctl = "/stand-in/pfctl";
// What Darwin's pfctl prints first on every run when the kernel has no ALTQ.
inline constexpr char kAltqNotice[] = "No ALTQ support in kernel\nALTQ related functions disabled\n";

// pfctl stood in for, with the settings of the pf backend: each call is recorded with a copy of the
// file it is asked to load, pfctl -E gives `enabled` (and pf runs from the first on), pfctl -s
// info tells since when pf runs, and a call whose first argument is in `failing` exits 1 with a
// reason.
class PfctlStandin : public ::testing::Test {
 protected:
  PfctlStandin() : settings(settingsFor(dir.str())) {
    settings.tools.pfctl = kPfctl;
    settings.firewall = FirewallKind::pf;
    std::filesystem::create_directories(settings.run);
  }

  Outcome<ToolResult> answer(const ToolRecorder::Call& call) {
    const auto& args = call.args;
    if (failing.count(args.front()))
      return ToolResult{1, std::string(kAltqNotice) + "pfctl: " + args.front() + " refused\nsecond line\n"};
    if (args.size() >= 2 && args[args.size() - 2] == "-f") loaded[call.path] = readFile(args.back());
    if (args == std::vector<std::string>{"-E"}) {
      if (!runningSince) runningSince = std::chrono::steady_clock::now();
      return enabled;
    }
    if (args == std::vector<std::string>{"-s", "info"}) return ToolResult{0, info()};
    return ToolResult{0, ""};
  }

  // What pfctl -s info says, after the notice Darwin's pfctl puts first.
  std::string info() const {
    const std::string notice = kAltqNotice;
    if (!runningSince) return notice + "Status: Disabled                              Debug: Urgent\n";
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *runningSince);
    char line[80];
    std::snprintf(line, sizeof line, "Status: Enabled for 0 days 00:%02d:%02d",
                  static_cast<int>(s.count() / 60), static_cast<int>(s.count() % 60));
    return notice + line + "           Debug: Urgent\n";
  }

  // The calls that change pf; its -s info reads are left out.
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> changes = tools.callsOf(tool);
    std::erase(changes, "-s info");
    return changes;
  }
  std::string pfRules() { return readFile(settings.run + "/pf.rules"); }

  std::string load() { return "-a com.apple/250.Quillmar -f " + settings.run + "/pf.rules"; }
  const std::string flush = "-a com.apple/250.Quillmar -F all";

  // The ways a load fails, each with the reason it gives. Each one is undone by the next
  // `mendLoads`, which also forgets the reference an earlier backend kept (a load takes that one
  // over), so that the next load must enable pf itself.
  struct LoadFailure {
    const char* name;
    std::function<void()> breakIt;
    std::string reason;
  };
  std::vector<LoadFailure> loadFailures() {
    return {
        {"pfctl refuses the rules", [&] { failing = {"-a"}; },
         "pfctl -a failed with status 1: pfctl: -a refused"},
        {"pfctl refuses to enable", [&] { failing = {"-E"}; },
         "pfctl -E failed with status 1: pfctl: -E refused"},
        {"pfctl cannot tell whether pf runs", [&] { failing = {"-s"}; },
         "pfctl -s failed with status 1: pfctl: -s refused"},
        {"the rules file cannot be written",
         [&] {
           std::filesystem::remove(settings.run + "/pf.rules");
           std::filesystem::create_directories(settings.run + "/pf.rules/x");
         },
         settings.run + "/pf.rules could not be written"},
    };
  }
  void mendLoads() {
    failing.clear();
    enabled = ToolResult{0, "Token : 7\n"};
    if (std::filesystem::is_directory(settings.run + "/pf.rules"))
      std::filesystem::remove_all(settings.run + "/pf.rules");
    std::filesystem::remove(settings.run + "/" + PF_TOKEN_FILE);
  }

  TempDir dir;
  Settings settings;
  Outcome<ToolResult> enabled = ToolResult{0, "pf enabled\nToken : " + kToken + "\n"};
  std::map<std::string, std::string> loaded;  // by tool
  std::set<std::string> failing;
  std::optional<std::chrono::steady_clock::time_point> runningSince;
  ToolRecorder tools{[this](const ToolRecorder::Call& call) { return answer(call); }};
};

}  // namespace quillmar::test
