/*
 * Collects the helper's answers, the doctor checks and the output of system tools as titled
 * sections in memory, then writes them to one new file with the secrets replaced. The work runs in
 * three stages: gather() fills a Report, a Redaction learns secret values, and render() turns both
 * into the text that writeNew() stores. Learning has to be finished before rendering starts,
 * because a proxy host named only in a late log section must also disappear from the sections
 * printed before it. Running as root adds sources: the configuration's credentials, the packet
 * filter's table, and the log files themselves when the helper does not supply them.
 */
#include "cli/bugreport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>

#include "cli/client.hpp"
#include "cli/doctor.hpp"
#include "cli/render.hpp"
#include "control/tail.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/tool.hpp"

namespace quillmar::cli {

namespace {

constexpr char IID[] = "<installation id>";
// Redaction::apply() also searches for this text to find the lines in which a port is to be
// replaced, so the hosts must have been replaced by exactly this constant.
constexpr char PROXY_HOST[] = "<proxy host>";
constexpr char PROXY_PORT[] = "<proxy port>";

// ASCII letters and digits only, whatever the locale. Dots, hyphens, underscores and the bytes of
// multi-byte UTF-8 characters count as boundaries, so the value "a.b" is also replaced inside
// "x.a.b".
bool wordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `text` with every occurrence of `value` that no letter or digit adjoins replaced by `by`.
std::string replaceStandingAlone(const std::string& text, const std::string& value, const std::string& by) {
  // `from` is where the text not yet copied begins. The search moves on by one byte after each
  // hit, so a rejected hit cannot hide one that overlaps it, while a hit that begins inside a
  // replaced stretch is skipped. With the value "80", "8080 80" becomes "8080 <proxy port>": the
  // hits at 0 and 2 touch another digit, the one at 5 stands alone. `value` must not be empty;
  // Redaction keeps empty values out.
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 1)) {
    const std::size_t end = at + value.size();
    if (at < from || (at > 0 && wordChar(text[at - 1])) || (end < text.size() && wordChar(text[end])))
      continue;
    result.append(text, from, at - from).append(by);
    from = end;
  }
  return result.append(text, from);
}

std::string utcNow(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32] = "";
  // strftime returns 0 when the result does not fit the buffer; the plain count of seconds since
  // the epoch then stands in, so the caller still gets a usable file name or time.
  if (!::gmtime_r(&now, &utc) || std::strftime(text, sizeof text, format, &utc) == 0)
    return std::to_string(now);
  return text;
}

// The helper's reply to `request`; none when it gives none within a few seconds.
std::optional<Reply> helperReply(const Installation& in, bool anyDaemon, const nlohmann::json& request) {
  const Answer answered = ask(in.port, request, std::chrono::seconds(5), anyDaemon);
  if (answered.kind != Answer::Kind::reply) return std::nullopt;
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an object and so
  // fails the next test. A refusal, with "ok" false, is still returned: callers must look at "ok"
  // themselves.
  Reply reply = Reply::parse(answered.line, nullptr, false);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) return std::nullopt;
  return reply;
}

std::string systemName() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

// A tool's output as a section's text, or why there is none.
std::string toolOutput(const std::string& path, const std::vector<std::string>& args) {
  const Outcome<ToolResult> ran = runTool(path, args);
  if (!ran) return "(" + path + " could not be run: " + ran.error() + ")";
  // A non-zero status is not treated as a failure, since the output is still worth having:
  // systemctl status, for one, exits with 3 for a stopped unit. The status is appended after the
  // output instead.
  return ran->output + (ran->status == 0 ? "" : "(exit status " + std::to_string(ran->status) + ")");
}

// What goes into the report, in its order, and what could not.
struct Report {
  // A vector of pairs, not a map: the order of the add() calls is the order in the file.
  std::vector<std::pair<std::string, std::string>> sections;
  // One line for each thing missing, with its reason; shown both at the head of the file and on
  // the terminal.
  std::vector<std::string> leftOut;
  std::string notSearched;  // secrets that could not be looked for, and why

  void add(std::string title, std::string text) { sections.emplace_back(std::move(title), std::move(text)); }
};

// Only root reads the configuration, which names the proxy and holds its credentials; it never
// goes into the report, but what it names is replaced wherever it appears.
void learnFromConfiguration(const std::string& run, Redaction& redaction) {
  const Fd file = openRegular(run + "/cfg.json");
  if (!file) return;
  const nlohmann::json cfg = nlohmann::json::parse(readAll(file.get()), nullptr, false);
  // For anything but an object, including text that did not parse, this yields end(), so the one
  // comparison below covers that case and a missing member alike.
  const auto outbounds = cfg.is_object() ? cfg.find("outbounds") : cfg.end();
  if (outbounds == cfg.end() || !outbounds->is_array()) return;
  for (const nlohmann::json& outbound : *outbounds) {
    if (!outbound.is_object() || outbound.value("type", "") != "socks") continue;
    // Gives a string member as it is and an integer in decimal, so a port stored as 1080 becomes
    // "1080", the form in which it appears in logs. Anything else gives an empty string, which
    // Redaction ignores.
    const auto text = [&](const char* key) {
      const auto v = outbound.find(key);
      return v == outbound.end()      ? std::string()
             : v->is_string()         ? v->get<std::string>()
             : v->is_number_integer() ? std::to_string(v->get<std::int64_t>())
                                      : std::string();
    };
    redaction.addProxy(text("server"), text("server_port"));
    redaction.add(text("username"), "<proxy user>");
    redaction.add(text("password"), "<proxy password>");
  }
}

void addLogs(const Installation& in, bool anyDaemon, bool root, Report& report) {
  const std::optional<Reply> logs = helperReply(in, anyDaemon, {{"cmd", "logs"}});
  if (logs && boolMember(*logs, "ok")) {
    const std::string tun = textMember(*logs, "tun");
    report.add("tun interface", tun.empty() ? "none" : tun);
    report.add("engine log (its last 40 lines)", textMember(*logs, "sb"));
    report.add("helper log (its last 40 lines)", textMember(*logs, "helper"));
    return;
  }
  // Tells a helper that answered with a refusal from one that gave no usable answer; the reason is
  // used both for the interface section and for the list of what was left out.
  const std::string why = logs ? "the helper refused its logs (" + textMember(*logs, "error") + ")"
                               : "the helper did not give its logs";
  // The interface name comes from the helper's reply alone, so it stays unknown even for root, who
  // can still read the log files below.
  report.add("tun interface", "unknown: " + why);
  if (!root) {
    report.leftOut.push_back("the logs: " + why + ", and only root reads them itself");
    return;
  }
  // The helper is down, which is when its log matters most: read as it would have been.
  const Settings files = settingsFor(in.base);
  report.add("engine log (its last 40 lines, read from " + files.run + "/sb.log)", tail(files, "sb.log"));
  report.add("helper log (its last 40 lines, read from " + files.run + "/helper.log)",
             tail(files, "helper.log"));
}

void addService(const Installation& in, Report& report) {
  const bool launchd = in.serviceManager.ends_with("launchctl");
  struct stat st {};
  // serviceRunning is a path that exists while the service manager runs. Without it the tool is
  // not started and the report says why; an empty path skips this test.
  if (!in.serviceRunning.empty() && ::stat(in.serviceRunning.c_str(), &st) != 0) {
    report.leftOut.push_back("the service's state: systemd does not run here");
    return;
  }
  if (launchd)
    report.add("service: launchctl print system/app.quillmar.helper",
               toolOutput(in.serviceManager, {"print", "system/app.quillmar.helper"}));
  else
    report.add("service: systemctl status quillmar-helper",
               toolOutput(in.serviceManager, {"status", "--no-pager", "--full", "quillmar-helper.service"}));
}

void addFirewall(const Installation& in, bool root, Report& report) {
  // Built from the same tool and arguments that are run below, and before the root check, because
  // both outcomes name the command to the reader.
  std::string command = in.firewallTool;
  for (const std::string& arg : in.rulesListing) command += " " + arg;
  if (!root) {
    report.leftOut.push_back("the packet filter's table (" + command +
                             "): only root can list it; sudo quillmarctl bugreport adds it");
    return;
  }
  report.add("packet filter: " + command, toolOutput(in.firewallTool, in.rulesListing));
}

Report gather(const Installation& in, bool anyDaemon, bool root) {
  Report report;
  const std::optional<Reply> status = helperReply(in, anyDaemon, {{"cmd", "status"}});
  // The readable form is given only for a reply with "ok" true, but the raw JSON follows in either
  // case, so a refusal keeps its error text.
  report.add("status",
             status
                 ? (boolMember(*status, "ok") ? statusText(*status, std::time(nullptr), std::nullopt) : "") +
                       status->dump()
                 : "the helper on 127.0.0.1:" + std::to_string(in.port) + " did not answer");
  const std::vector<Check> checks = doctorChecks(in, anyDaemon);
  // The version line as the engine gave it; a check that did not get one says why in doctor's part.
  std::string engine = "unknown (see doctor)";
  std::string doctorText;
  for (const Check& c : checks) {
    // The check is found by its name: if doctorChecks() called it something else, the versions
    // section would fall back to "unknown (see doctor)".
    if (c.name == "engine version" && c.state == Check::State::ok) engine = c.detail;
    doctorText += checkLine(c) + "\n";
  }
  // Empty both without a reply and for a reply that carries no version; the section below tells
  // the two apart as "not running" and "of unknown version".
  const std::string helperVersion = status ? textMember(*status, "version") : std::string();
  report.add("versions",
             std::string("quillmarctl ") + VERSION + "\nquillmar-helper " +
                 (status ? (helperVersion.empty() ? "of unknown version" : helperVersion) : "not running") +
                 "\nengine: " + engine + "\nsystem: " + systemName());
  report.add("doctor", doctorText);
  addLogs(in, anyDaemon, root, report);
  addService(in, report);
  addFirewall(in, root, report);
  report.leftOut.push_back("the helper's configuration (cfg.json), which holds the proxy's credentials");
  // Matches the condition in bugreport() under which the configuration is read: without root those
  // values never reach the Redaction, and the reader has to be told so.
  if (!root)
    report.notSearched =
        "the proxy's user name and password, and the address its host name resolved to, which only root "
        "can read: the helper logs neither, and the engine's log is as it came; sudo quillmarctl bugreport "
        "replaces them too";
  return report;
}

std::string render(const Report& report, const Redaction& redaction, bool root) {
  std::string text = "Quillmar problem report, made " + utcNow("%Y-%m-%dT%H:%M:%SZ") + " by quillmarctl " +
                     VERSION + (root ? " as root" : " as uid " + std::to_string(::geteuid())) + "\n";
  text += "Stand-ins for what a report must not carry:";
  for (const std::string& s : redaction.standIns()) text += " " + s;
  text += "\n";
  if (!report.notSearched.empty()) text += "Not searched for: " + report.notSearched + "\n";
  text += "Left out:\n";
  for (const std::string& l : report.leftOut) text += "- " + l + "\n";
  // Redaction comes before printable(), so that secrets are matched in the text as it came, the
  // same form learnFrom() read them in. Only the bodies pass through here, not the titles.
  for (const auto& [title, body] : report.sections) {
    // The texts come from the helper, the engine and the tools: shown as quillmarctl shows them.
    const std::string shown = printable(redaction.apply(body), LineFeeds::kept);
    // "(empty)" shows that a source was read and had nothing to say, as an empty log does.
    text += "\n=== " + title + "\n" + (shown.empty() ? "(empty)" : shown);
    if (!text.ends_with('\n')) text += "\n";
  }
  return text;
}

// Creates `path` new, mode 0600: never through a link or over a file someone put there.
Outcome<> writeNew(const std::string& path, const std::string& text) {
  const Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file)
    return Failure{errno == EEXIST ? path + " exists; a report is written only to a new file: name another"
                                   : path + ": " + std::strerror(errno)};
  // The umask may have taken bits away, never added one; this gives the exact mode.
  if (::fchmod(file.get(), 0600) != 0) return Failure{path + ": " + std::strerror(errno)};
  if (const Outcome<> written = writeAll(file.get(), text); !written)
    return Failure{path + " could not be written: " + written.error()};
  return {};
}

}  // namespace

void Redaction::add(const std::string& value, const std::string& standIn) {
  if (value.size() < 2) return;
  for (const Secret& s : secrets)
    if (s.value == value) return;
  secrets.push_back({value, standIn});
  // The longest first, so that a value inside another is not replaced in it first.
  std::sort(secrets.begin(), secrets.end(),
            [](const Secret& a, const Secret& b) { return a.value.size() > b.value.size(); });
}

void Redaction::addProxy(const std::string& host, const std::string& port) {
  add(host, PROXY_HOST);
  // Even a one-digit port is kept, unlike other short values, because ports are replaced only in
  // lines that name the host.
  if (!port.empty() && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

void Redaction::learnFrom(const std::string& text) {
  // The greedy host part runs to the last colon before the closing digits: "connected x via
  // proxy.example:1080" gives "proxy.example" and "1080". The patterns follow the wording of the
  // helper's log lines, so a change there must be made here too.
  static const std::regex connected(R"(connected \S+ via (\S+):([0-9]+)$)");
  static const std::regex unavailable(
      R"(location unavailable: (\S+) (has no IPv4 address|was not resolved))");
  forEachLine(text, [&](std::string_view line) {
    // The match results point into this copy, so it has to live as long as `m` is used.
    const std::string l(line);
    std::smatch m;
    if (std::regex_search(l, m, connected)) addProxy(m[1], m[2]);
    if (std::regex_search(l, m, unavailable)) addProxy(m[1], "");
    return false;
  });
}

std::string Redaction::apply(const std::string& text) const {
  // The two forms in which the id appears: a JSON member, replaced up to its closing quote, and a
  // query parameter, which ends at "&", white space or a quote. "?iid=abc&n=1" becomes
  // "?iid=<installation id>&n=1". The id is recognised by its name, so its value need not be
  // known.
  static const std::regex iidMember(R"(("iid" *: *")[^"]*")");
  static const std::regex iidQuery(R"(\b(iid=)[^&\s"]*)");
  std::string result = std::regex_replace(text, iidMember, std::string("$1") + IID + "\"");
  result = std::regex_replace(result, iidQuery, std::string("$1") + IID);
  for (const Secret& s : secrets) result = replaceStandingAlone(result, s.value, s.standIn);
  if (ports.empty()) return result;
  std::string lines;
  for (std::size_t from = 0; from < result.size();) {
    // The last line may lack a line feed: its end is then the end of the text, no line feed is
    // added, and `from` moves past the size and ends the loop.
    const std::size_t end = std::min(result.find('\n', from), result.size());
    std::string line = result.substr(from, end - from);
    // A port number is too ordinary to replace everywhere. "<proxy host>:1080" becomes "<proxy
    // host>:<proxy port>", while a 1080 in a line without the host stays.
    if (line.find(PROXY_HOST) != std::string::npos)
      for (const std::string& port : ports) line = replaceStandingAlone(line, port, PROXY_PORT);
    lines += line + (end < result.size() ? "\n" : "");
    from = end + 1;
  }
  return lines;
}

std::vector<std::string> Redaction::standIns() const {
  std::vector<std::string> names{IID};
  for (const Secret& s : secrets)
    if (std::find(names.begin(), names.end(), s.standIn) == names.end()) names.push_back(s.standIn);
  if (!ports.empty()) names.push_back(PROXY_PORT);
  return names;
}

int bugreport(const Installation& in, bool anyDaemon, const std::string& file, std::ostream& out,
              std::ostream& err) {
  // The effective user decides, so running through sudo counts as root.
  const bool root = ::geteuid() == 0;
  // Without a name the file goes into the current directory, with the UTC time to the second in
  // its name, as in quillmar-bugreport-20250131T235959Z.txt.
  const std::string path = file.empty() ? "quillmar-bugreport-" + utcNow("%Y%m%dT%H%M%SZ") + ".txt" : file;
  const Report report = gather(in, anyDaemon, root);
  Redaction redaction;
  if (root) learnFromConfiguration(settingsFor(in.base).run, redaction);
  for (const auto& section : report.sections) redaction.learnFrom(section.second);
  const std::string text = render(report, redaction, root);
  if (const Outcome<> written = writeNew(path, text); !written) {
    err << "quillmarctl: the report was not written: " << written.error() << "\n";
    return exitRefused;
  }
  out << "wrote " << path << " (" << text.size() << " bytes, mode 600" << (root ? ", owned by root" : "")
      << ")\nreplaced by stand-ins:";
  for (const std::string& s : redaction.standIns()) out << " " << s;
  out << "\n";
  if (!report.notSearched.empty()) out << "not searched for: " << report.notSearched << "\n";
  out << "left out:\n";
  for (const std::string& l : report.leftOut) out << "- " << l << "\n";
  return exitOk;
}

}  // namespace quillmar::cli
