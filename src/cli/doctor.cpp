/*
 * Diagnoses an installation by running checks in a fixed order, each giving a name, a state and a
 * detail that for a failure usually carries the remedy. doctorChecks asks the helper for its
 * status once and hands that answer to both the first and the last check, so the two judge the
 * same reply. The engine's ownership is judged before its version, because learning the version
 * means running the binary. doctor then tallies the results, prints them as text or JSON and takes
 * the exit status from the tally. Remedies are printed as commands, not carried out.
 */
#include "cli/doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/client.hpp"
#include "cli/render.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/tool.hpp"

namespace quillmar::cli {

namespace {

// The oldest engine whose configuration language the helper writes.
constexpr std::array<int, 3> OLDEST_ENGINE{1, 12, 0};

Check ok(std::string name, std::string detail) {
  return {Check::State::ok, std::move(name), std::move(detail)};
}
Check failed(std::string name, std::string detail) {
  return {Check::State::failed, std::move(name), std::move(detail)};
}
// Counts as a check that ran without passing, so one of these is enough to make doctor return
// exitRefused.
Check needsRoot(std::string name, std::string detail) {
  return {Check::State::needsRoot, std::move(name), std::move(detail)};
}
// Left out of both counts in the tally, so it does not change the exit status by itself.
Check notRun(std::string name, std::string detail) {
  return {Check::State::notRun, std::move(name), std::move(detail)};
}

// The ownership check and the version check both take the path from here, so that the file judged
// is the file run.
std::string engineOf(const Installation& in) { return in.base + "/sing-box"; }

// `answered` is the helper's answer to a status request.
Check helperAnswers(const Installation& in, bool anyDaemon, const Answer& answered) {
  const std::string where = "127.0.0.1:" + std::to_string(in.port);
  switch (answered.kind) {
    case Answer::Kind::reply: {
      // With exceptions turned off, text that is not JSON parses to a discarded value, which
      // is_object() then rejects.
      const Reply status = Reply::parse(answered.line, nullptr, false);
      if (!status.is_object() || !boolMember(status, "ok"))
        return failed("helper",
                      "what answers on " + where + " is not the helper; stop it, then: " + startCommand());
      const std::string found = "version " + textMember(status, "version") + " answers on " + where;
      if (anyDaemon) return ok("helper", found + " (whose it is was not checked: --insecure-any-daemon)");
      return ok("helper", found + " and is root's");
    }
    case Answer::Kind::notRoot:
      return failed("helper", "the process answering on " + where + " is not root's (uid " +
                                  std::to_string(answered.owner) + "); stop it, then: " + startCommand());
    case Answer::Kind::noDaemon:
      return failed("helper", "nothing answers on " + where + "; start it: " + startCommand());
    // The 5 s in this text repeats the timeout that doctorChecks passes to ask; change the two
    // together.
    case Answer::Kind::noReply:
    case Answer::Kind::timedOut:
    case Answer::Kind::notAccepted:
    case Answer::Kind::interrupted:
    case Answer::Kind::cancelled:
      return failed("helper", "no status reply from " + where +
                                  " within 5 s; its log may tell why: " + "quillmarctl logs --helper");
  }
  return failed("helper", "no answer");
}

// Lockdown is a choice, not a fault: the check says which it is; none when the helper did not
// answer the status request (`answered`). Lockdown puts the kill switch on, so a status without it
// needs no question.
std::optional<Check> lockdownState(const Installation& in, bool anyDaemon, const Answer& answered) {
  // The first check already reports a helper that gave no usable status, so a second line here
  // would count one fault twice.
  if (answered.kind != Answer::Kind::reply) return std::nullopt;
  const Reply status = Reply::parse(answered.line, nullptr, false);
  if (!status.is_object() || !boolMember(status, "ok")) return std::nullopt;
  if (!boolMember(status, "killswitch")) return ok("lockdown", "off");
  const Answer told = ask(in.port, {{"cmd", "lockdown"}}, std::chrono::seconds(5), anyDaemon);
  // An empty object takes the place of a missing reply, so the test below covers silence and
  // refusal alike.
  const Reply lockdown =
      told.kind == Answer::Kind::reply ? Reply::parse(told.line, nullptr, false) : Reply::object();
  if (!lockdown.is_object() || !boolMember(lockdown, "ok"))
    return textMember(lockdown, "error") == NOT_PERMITTED
               ? needsRoot("lockdown", "only root and the helper's control group may ask for it")
               : notRun("lockdown", "the helper did not say");
  // On and off both pass; only the wording differs.
  return ok("lockdown", boolMember(lockdown, "on") ? "on: traffic is blocked whenever no connection is up "
                                                     "(quillmarctl lockdown off lifts it)"
                                                   : "off");
}

// Whether the engine is there and only root can change it, which the helper insists on.
Check engineIsRoots(const Installation& in) {
  const std::string engine = engineOf(in);
  // The group is given as 0 because its name differs: root on Linux, wheel on macOS.
  const std::string fix =
      "; install sing-box 1.12.0 or later there: sudo install -o root -g 0 -m 755 "
      "/path/to/sing-box " +
      engine;
  struct stat st {};
  if (::lstat(engine.c_str(), &st) != 0) return failed("engine", engine + ": " + std::strerror(errno) + fix);
  // Judged before the execute bit, since chmod alone would not make a file with another owner
  // acceptable.
  if (const Outcome<> fit = rootOnly(engine); !fit)
    return failed("engine", fit.error() +
                                "; the helper refuses to run it: make it and every directory above it "
                                "root's and writable by nobody else");
  // Only the owner's bit is looked at. An engine of mode 700 passes here, and engineIsRecent then
  // tells an ordinary user that root is needed to run it.
  if (!(st.st_mode & S_IXUSR))
    return failed("engine", engine + " is not executable; sudo chmod 755 " + engine);
  return ok("engine", engine + " is root's, writable by nobody else");
}

// The version numbers of "sing-box version 1.12.3" and the like.
std::optional<std::array<int, 3>> engineVersion(const std::string& output) {
  // All three numbers are required: "sing-box version 1.12.3" gives {1, 12, 3}, "1.12" alone gives
  // none, and whatever follows the third number is ignored.
  static const std::regex form(R"(sing-box version (\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  if (!std::regex_search(output, m, form)) return std::nullopt;
  return std::array<int, 3>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// The build tags of the "Tags: with_gvisor,with_quic" line; none when there is no such line.
std::optional<std::string> engineTags(const std::string& output) {
  // The first group ties "Tags:" to the start of a line, so the tags are in the second. A line
  // with nothing after the colon gives an empty string, not none.
  static const std::regex form(R"((^|\n)Tags: *([^\n]*))");
  std::smatch m;
  if (!std::regex_search(output, m, form)) return std::nullopt;
  return m[2].str();
}

bool hasTag(const std::string& tags, const std::string& tag) {
  // The -1 below selects the text between separators, so whole tags are compared: "with_gvisor_x"
  // does not count as "with_gvisor".
  static const std::regex separator("[, ]+");
  for (std::sregex_token_iterator t(tags.begin(), tags.end(), separator, -1), end; t != end; ++t)
    if (*t == tag) return true;
  return false;
}

// Runs the engine only once it has passed engineIsRoots: otherwise, run as root, it could be anyone's.
// An engine that failed that check is one fault, reported there; this check then does not run.
Check engineIsRecent(const Installation& in, bool trusted) {
  const std::string engine = engineOf(in);
  if (!trusted) return notRun("engine version", "not run, as the engine did not pass the check above");
  // Asked before running, so that a lack of permission is reported as needing root and not as a
  // broken engine.
  if (::access(engine.c_str(), X_OK) != 0)
    return needsRoot("engine version",
                     "this user may not run " + engine + "; run quillmarctl doctor as root");
  const Outcome<ToolResult> ran = runTool(engine, {"version"});
  if (!ran) return failed("engine version", engine + " could not be run: " + ran.error());
  const std::optional<std::array<int, 3>> version = engineVersion(ran->output);
  // Output without a line feed is taken whole, as find then returns npos.
  const std::string firstLine = ran->output.substr(0, ran->output.find('\n'));
  if (ran->status != 0 || !version)
    return failed("engine version", engine + " version does not report a version (\"" + firstLine +
                                        "\"); install sing-box 1.12.0 or later");
  // Arrays compare number by number from the left: 1.9.7 is too old because 9 < 12, though as text
  // it would sort after 1.12.0. Exactly 1.12.0 passes.
  if (*version < OLDEST_ENGINE)
    return failed("engine version", firstLine + ": the helper needs sing-box 1.12.0 or later");
  // The configuration the helper writes asks for the gVisor stack, which only such builds have.
  const std::optional<std::string> tags = engineTags(ran->output);
  // No Tags line at all fails as well, and the detail says which of the two it was.
  if (!tags || !hasTag(*tags, "with_gvisor"))
    return failed("engine version",
                  firstLine + " was built without with_gvisor (" +
                      (tags ? "Tags: " + *tags : std::string("it reports no Tags")) +
                      "), and the helper's configuration needs the gVisor stack; install an official "
                      "release build of sing-box, or one built with -tags with_gvisor");
  return ok("engine version", firstLine);
}

// Gives the digits as chmod takes them: 0755 becomes "755".
std::string octal(mode_t mode) {
  std::ostringstream text;
  text << std::oct << mode;
  return text.str();
}

// A directory of the installation that only root may change; `exactMode`, if set, is the one mode
// it must have.
Check rootsDirectory(const std::string& name, const std::string& path, std::optional<mode_t> exactMode,
                     const std::string& missing) {
  // lstat does not follow links, so a symbolic link to a directory fails the directory test below.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return failed(name, path + ": " + std::strerror(errno) + "; " + missing);
  if (!S_ISDIR(st.st_mode)) return failed(name, path + " is not a directory; " + missing);
  // Drops the file type but keeps the setuid, setgid and sticky bits, so 01700 does not equal an
  // exact mode of 0700.
  const mode_t mode = st.st_mode & 07777;
  const std::string fix =
      "; sudo chown root " + path + " && sudo chmod " + octal(exactMode.value_or(0755)) + " " + path;
  // The owner comes before the mode, because an owner other than root could change the mode at
  // will.
  if (st.st_uid != 0) return failed(name, path + " is owned by uid " + std::to_string(st.st_uid) + fix);
  // With an exact mode of 0700, 0750 fails. Without one, only write permission for group or others
  // matters: 0755 passes and 0775 fails.
  if (exactMode ? mode != *exactMode : (mode & (S_IWGRP | S_IWOTH)) != 0)
    return failed(name, path + " has mode " + octal(mode) + fix);
  return ok(name, path + " is root's, mode " + octal(mode));
}

// Follows links, unlike the lstat checks above, so a tool reached through a symbolic link passes.
// A directory does not, although its execute bit may be set.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The packet-filter tool, and on macOS the anchor that lets the helper's rules take effect: pf
// evaluates an anchor only where the main rule set names it, as macOS's own /etc/pf.conf names
// "com.apple/*".
Check firewallTool(const Installation& in) {
  if (!executable(in.firewallTool))
    return failed("firewall", "no " + in.firewallTool +
                                  (in.pfConf.empty() ? "; install it: sudo apt-get install nftables" : ""));
  // An empty pfConf means nft, which has no anchor to look for.
  if (in.pfConf.empty()) return ok("firewall", in.firewallTool);
  std::ifstream conf(in.pfConf);
  if (!conf) return failed("firewall", in.pfConf + " cannot be read");
  // Matching from the start of the line leaves out a commented-out anchor, as well as nat-anchor
  // and rdr-anchor lines, which do not bring in filter rules.
  static const std::regex anchorLine(R"(^\s*anchor\s+"com\.apple/\*")");
  bool referenced = false;
  for (std::string line; !referenced && std::getline(conf, line);)
    referenced = std::regex_search(line, anchorLine);
  if (!referenced)
    return failed("firewall", in.pfConf +
                                  " does not reference anchor \"com.apple/*\", which holds the "
                                  "helper's rules; restore the line anchor \"com.apple/*\" in it");
  return ok("firewall", in.firewallTool + ", and " + in.pfConf + " references anchor \"com.apple/*\"");
}

// Requires a character device, so an ordinary file at that path fails. Called only where the
// installation names a device.
Check tunDevice(const Installation& in) {
  struct stat st {};
  if (::stat(in.tunDevice.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
    return failed("tun device", "no " + in.tunDevice + "; load the tun module: sudo modprobe tun");
  return ok("tun device", in.tunDevice);
}

// Whether the service manager starts the helper at boot.
Check serviceEnabled(const Installation& in) {
  // The tool's path decides the query, the remedy and the wording below, which must stay in step.
  const bool launchd = in.serviceManager.ends_with("launchctl");
  const std::vector<std::string> query =
      launchd ? std::vector<std::string>{"print", "system/app.quillmar.helper"}
              : std::vector<std::string>{"is-enabled", "quillmar-helper.service"};
  const std::string fix =
      launchd ? "sudo launchctl bootstrap system /Library/LaunchDaemons/app.quillmar.helper.plist"
              : "sudo systemctl enable --now quillmar-helper";
  if (!executable(in.serviceManager))
    return failed("service", "no " + in.serviceManager +
                                 ", so nothing starts the helper at boot; start it "
                                 "as root by hand, or under the service manager in use");
  const Outcome<ToolResult> ran = runTool(in.serviceManager, query);
  const std::string said = ran ? ran->output.substr(0, ran->output.find('\n')) : ran.error();
  // Both queries answer through their exit status: systemctl is-enabled is nonzero for a disabled
  // unit, launchctl print for a service that is not loaded.
  if (!ran || ran->status != 0)
    return failed("service", "quillmar-helper is not " + std::string(launchd ? "loaded" : "enabled") +
                                 " (\"" + said + "\"); " + fix);
  // systemctl's own word is quoted, as it also exits with 0 for states other than "enabled", such
  // as "static".
  return ok("service", launchd ? "app.quillmar.helper is loaded" : "quillmar-helper is " + said);
}

// Passing means only that no placeholder was kept; neither value is tried out here.
Check buildSettings(const Installation& in) {
  if (in.placeholders)
    return failed("build",
                  "the server-list endpoint or the credential key is a placeholder, so no connect can "
                  "succeed; install a build configured with the real -DQUILLMAR_API and -DQUILLMAR_OBF_KEY");
  return ok("build", "the endpoint and the key are not placeholders");
}

// Each label is six characters wide, so that the check names line up.
const char* label(Check::State state) {
  switch (state) {
    case Check::State::ok:
      return "ok    ";
    case Check::State::failed:
      return "FAIL  ";
    case Check::State::needsRoot:
      return "ROOT  ";
    case Check::State::notRun:
      return "SKIP  ";
  }
  return "";
}

// These words go into the JSON, so changing one changes what its readers must match.
const char* stateName(Check::State state) {
  switch (state) {
    case Check::State::ok:
      return "ok";
    case Check::State::failed:
      return "failed";
    case Check::State::needsRoot:
      return "needs root";
    case Check::State::notRun:
      return "not run";
  }
  return "";
}

// The checks that ran, and of them those that passed.
struct Tally {
  // Leaves out the checks that were not run. passed never exceeds it, so the unsigned subtraction
  // in doctor cannot wrap.
  std::size_t ran = 0;
  std::size_t passed = 0;
  std::vector<std::string> notRun, rootOnly;
};

// If ten checks include a failed engine, its version check is not run; with the rest passing, ran
// is 9 and passed is 8, and doctor reports 1 of 9.
Tally tally(const std::vector<Check>& checks) {
  Tally t;
  for (const Check& c : checks) {
    if (c.state == Check::State::notRun) {
      t.notRun.push_back(c.name);
      continue;
    }
    ++t.ran;
    if (c.state == Check::State::ok) ++t.passed;
    if (c.state == Check::State::needsRoot) t.rootOnly.push_back(c.name);
  }
  return t;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The list also holds the checks that were not run, so it can be longer than "ran".
nlohmann::json checksJson(const std::vector<Check>& checks, const Tally& t) {
  nlohmann::json list = nlohmann::json::array();
  for (const Check& c : checks)
    list.push_back({{"check", c.name}, {"state", stateName(c.state)}, {"detail", c.detail}});
  return {{"checks", std::move(list)}, {"ran", t.ran}, {"passed", t.passed}};
}

}  // namespace

// Details quote the helper's and the engine's own words.
std::string checkLine(const Check& c) {
  // Escaping line feeds keeps each check on one line, whatever the quoted text contains.
  return label(c.state) + c.name + ": " + printable(c.detail, LineFeeds::escaped);
}

std::vector<Check> doctorChecks(const Installation& in, bool anyDaemon) {
  const Answer status = ask(in.port, {{"cmd", "status"}}, std::chrono::seconds(5), anyDaemon);
  std::vector<Check> checks{helperAnswers(in, anyDaemon, status)};
  checks.push_back(engineIsRoots(in));
  // Relies on the engine check being the last one added; a check inserted between the two would
  // decide whether the engine is run.
  checks.push_back(engineIsRecent(in, checks.back().state == Check::State::ok));
  checks.push_back(rootsDirectory("support directory", in.base, std::nullopt,
                                  "reinstall the package, or: sudo install -d -m 755 " + in.base));
  // Exactly 0700 is required here, while the support directory above may have any mode without
  // write permission for group or others.
  checks.push_back(rootsDirectory("run directory", in.base + "/run", 0700,
                                  "the helper creates it when it starts: " + startCommand()));
  checks.push_back(firewallTool(in));
  if (!in.tunDevice.empty()) checks.push_back(tunDevice(in));
  checks.push_back(serviceEnabled(in));
  checks.push_back(buildSettings(in));
  // Without a usable status this check is left out altogether, not listed as skipped.
  if (std::optional<Check> lockdown = lockdownState(in, anyDaemon, status))
    checks.push_back(std::move(*lockdown));
  return checks;
}

int doctor(const Installation& in, bool anyDaemon, bool json, std::ostream& out) {
  const std::vector<Check> checks = doctorChecks(in, anyDaemon);
  const Tally t = tally(checks);
  // A check that needs root therefore gives exitRefused, even when nothing has failed outright.
  // The JSON form returns the same status.
  const int status = t.passed == t.ran ? exitOk : exitRefused;
  if (json) {
    out << checksJson(checks, t).dump() << "\n";
    return status;
  }
  for (const Check& c : checks) out << checkLine(c) << "\n";
  if (status == exitOk) {
    out << "all " << t.ran << " checks passed\n";
    return status;
  }
  out << t.ran - t.passed << " of " << t.ran << " checks did not pass";
  if (!t.rootOnly.empty())
    out << "; as root (sudo quillmarctl doctor) these can be completed: " << joined(t.rootOnly);
  if (!t.notRun.empty()) out << "; not run: " << joined(t.notRun);
  out << "\n";
  return status;
}

}  // namespace quillmar::cli
