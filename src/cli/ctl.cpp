#include "cli/ctl.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/bugreport.hpp"
#include "cli/client.hpp"
#include "cli/doctor.hpp"
#include "cli/render.hpp"
#include "config/opts.hpp"
#include "control/protocol.hpp"
#include "control/reply.hpp"
#include "control/wire.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/tunnel_status.hpp"

namespace quillmar::cli {

namespace {

// Longer than the longest connect the daemon can take: a server-list fetch that gives up after
// 60 s, a name look-up of the proxy host (5 s at most) and an engine start (3 s to stop the old
// engine, 1.5 s settling, 30 interface checks).
constexpr double DEFAULT_TIMEOUT_S = 120;
constexpr double LONGEST_TIMEOUT_S = 86400;

constexpr char INSTALLATION_ID[] =
    "Installation id: the id the Quillmar service knows this installation of its client by; the "
    "server list, and so the locations, are fetched for it";

// Asks the helper of this run what a reply needs besides itself (the state the kill switch was set
// in, say); none when it does not answer that in a few seconds.
class Helper {
 public:
  Helper(std::uint16_t port, bool anyOwner) : port_(port), anyOwner_(anyOwner) {}

  std::optional<Reply> reply(const nlohmann::json& request) const {
    const Answer answered = ask(port_, request, std::chrono::seconds(5), anyOwner_);
    if (answered.kind != Answer::Kind::reply) return std::nullopt;
    Reply reply = Reply::parse(answered.line, nullptr, false);
    if (!reply.is_object() || !boolMember(reply, "ok")) return std::nullopt;
    return reply;
  }

 private:
  std::uint16_t port_;
  bool anyOwner_;
};

// The one request of this run and how the reply to it reads.
struct Command {
  nlohmann::json request;
  std::function<std::string(const Reply&, const Helper&)> render;
  // The refusal as the user reads it: the daemon's message unless the command adds to it.
  std::function<std::string(const std::string&)> refused = [](const std::string& e) { return e; };
  // What a terminal shows while the reply is awaited; empty: nothing.
  std::string progress{};
  // Whether the helper's log may hold the reason for a refusal.
  bool refusalLogged = false;
  // For --json: the line printed for the reply `line`; none: the line as it came.
  std::function<std::string(const std::string& line, const Helper&)> jsonLine{};
  // What the command adds when no helper answers or accepts; empty: nothing.
  std::string whenDown{};
};

struct ConnectArgs {
  std::string location;
  std::string iid;
  bool killswitch = false;
  bool lan = false;
  bool cleanweb = false;
  bool webblock = false;
  bool smallPackets = false;
  std::vector<std::string> bypass;
};

nlohmann::json connectRequest(const ConnectArgs& a) {
  return {{"cmd", "connect"},
          {"iid", a.iid},
          {"loc", a.location},
          {"opts",
           {{"killswitch", a.killswitch},
            {"discover_lan", a.lan},
            {"cleanweb", a.cleanweb},
            {"webblock", a.webblock},
            {"small_packets", a.smallPackets},
            {"bypass_apps", a.bypass}}}};
}

// What the daemon would refuse as a bad request is a usage error here, naming the value.
void checkIdentifier(const char* what, const std::string& value, std::ptrdiff_t max, std::string_view extra) {
  if (validToken(value, max, extra)) return;
  std::string allowed = "letters A-Z a-z, digits, '-', '_'";
  for (const char c : extra) allowed += std::string(", '") + c + "'";
  throw CLI::ValidationError(std::string(what) + " \"" + value + "\" is not valid: it takes 1 to " +
                             std::to_string(max) + " characters of " + allowed);
}

// Names the helper would drop without a word are usage errors here, as is a request too long for it
// to read whole, which it would refuse as a bad request: the user learns which option to change.
void checkBypass(const std::vector<std::string>& names, const nlohmann::json& request) {
  if (names.size() > MAX_BYPASS)
    throw CLI::ValidationError("--bypass: given " + std::to_string(names.size()) +
                               " times; a connect takes " + std::to_string(MAX_BYPASS) +
                               " process names at most, and the helper drops the rest");
  for (const std::string& name : names)
    if (!validUtf8(name) || !validBypassName(name))
      throw CLI::ValidationError("--bypass: \"" + printable(name, LineFeeds::escaped) +
                                 "\" is not a process name the helper takes: 1 to " +
                                 std::to_string(MAX_BYPASS_NAME) + " characters of UTF-8 text");
  const std::size_t length = wireLine(request).size() - 1;
  if (length > MAX_REQUEST)
    throw CLI::ValidationError("--bypass: these names make the request " + std::to_string(length) +
                               " bytes long, more than the " + std::to_string(MAX_REQUEST) +
                               " the helper reads; give fewer or shorter names");
}

// The number of single-character insertions, deletions and substitutions from `a` to `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The one of `names` that `word` was most likely meant to be: one it begins, or one within two
// typing slips.
std::optional<std::string> nearest(const std::string& word, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  std::size_t bestDistance = 3;
  for (const std::string& name : names) {
    const std::size_t d = name.starts_with(word) ? 1 : editDistance(word, name);
    if (d < bestDistance) best = name, bestDistance = d;
  }
  return best;
}

// The long options that work where the parser stopped: the verb's and the program's.
std::vector<std::string> longOptions(const CLI::App& app) {
  std::vector<std::string> names;
  const auto add = [&names](const CLI::App& from) {
    for (const CLI::Option* option :
         from.get_options([](const CLI::Option* o) { return o->nonpositional(); }))
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  };
  add(app);
  for (const CLI::App* verb : app.get_subcommands()) add(*verb);
  return names;
}

// The option a mistyped `word` (with its dashes, perhaps with "=value") was most likely meant to be;
// none for a word too short to tell.
std::optional<std::string> nearestOption(const std::string& word, const CLI::App& app) {
  const std::string name = word.substr(0, word.find('='));
  const std::size_t letters = name.find_first_not_of('-');
  if (letters == std::string::npos || name.size() - letters < 2) return std::nullopt;
  return nearest("--" + name.substr(letters), longOptions(app));
}

// A value that passes `valid`, or the message that says what is wanted instead.
CLI::Validator wanting(std::function<bool(const std::string&)> valid, std::string wanted) {
  return CLI::Validator(
      [valid = std::move(valid), wanted = std::move(wanted)](std::string& value) {
        return valid(value) ? std::string() : "\"" + value + "\" is not " + wanted;
      },
      "");
}

// The number `value` spells out whole, if it is one.
std::optional<double> number(const std::string& value) {
  try {
    std::size_t end = 0;
    const double n = std::stod(value, &end);
    if (end == value.size()) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A time limit: a number of seconds above 0 and at most a day.
const CLI::Validator seconds = wanting(
    [](const std::string& value) {
      const std::optional<double> s = number(value);
      return s && *s > 0 && *s <= LONGEST_TIMEOUT_S;
    },
    "a number of seconds above 0 and at most " + std::to_string(static_cast<int>(LONGEST_TIMEOUT_S)));

// Whether `value` is written in decimal digits alone, at most five, and is from 1 to `most`.
bool countUpTo(const std::string& value, unsigned long most) {
  return !value.empty() && value.size() <= 5 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoul(value) >= 1 && std::stoul(value) <= most;
}

const CLI::Validator portNumber = wanting([](const std::string& value) { return countUpTo(value, 65535); },
                                          "a port number from 1 to 65535");

const CLI::Validator lineNumber =
    wanting([](const std::string& value) { return countUpTo(value, TAIL_LINES); },
            "a number of lines from 1 to " + std::to_string(TAIL_LINES) +
                ", which is all the helper gives of each log");

// The help in this program's own words: each option with the name of its value alone (defaults
// and rules are in the descriptions), and a command's usage line with the options it requires.
class HelpFormat : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    const std::string& value = option->get_option_text();
    return value.empty() ? std::string() : " " + value;
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    usage.pop_back();  // the line feed
    for (const CLI::Option* option :
         app->get_options([](const CLI::Option* o) { return o->nonpositional(); }))
      if (option->get_required()) usage += " " + option->get_name() + make_option_opts(option);
    return usage + "\n";
  }

  // A command's help also lists the program's options, which work after the command too.
  std::string make_footer(const CLI::App* app) const override {
    const CLI::App* program = app->get_parent();
    if (!program || app->get_name() == "help") return CLI::Formatter::make_footer(app);
    const auto options = program->get_options([program](const CLI::Option* o) {
      return o->nonpositional() && o != program->get_help_ptr() && o->get_name() != "--version";
    });
    return make_group("Global options", false, options).substr(1) + "\n" + CLI::Formatter::make_footer(app);
  }
};

// The verb the parser took before it stopped, or the program itself.
std::string helpCommand(const CLI::App& app) {
  const std::vector<CLI::App*> parsed = app.get_subcommands();
  return parsed.empty() || parsed.front()->get_name() == "help"
             ? "quillmarctl --help"
             : "quillmarctl " + parsed.front()->get_name() + " --help";
}

int usageError(std::ostream& err, const std::string& message, const CLI::App& app) {
  err << "quillmarctl: " << message << "\nRun '" << helpCommand(app) << "' for usage.\n";
  return exitUsage;
}

int unknownCommand(std::ostream& err, const std::string& word, const CLI::App& app) {
  std::vector<std::string> verbs;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    verbs.push_back(sub->get_name());
  std::string message = "unknown command \"" + word + "\"";
  if (const auto verb = nearest(word, verbs)) message += " (did you mean \"" + *verb + "\"?)";
  return usageError(err, message, app);
}

// The usage error for the words the parser left over: the first word is the verb when no verb
// was recognised.
int leftOver(std::ostream& err, const CLI::App& app, const std::vector<std::string>& rest) {
  const auto word =
      std::find_if(rest.begin(), rest.end(), [](const std::string& w) { return !w.starts_with('-'); });
  if (app.get_subcommands().empty() && word != rest.end()) return unknownCommand(err, *word, app);
  if (!rest.front().starts_with('-'))
    return usageError(err, "unexpected argument \"" + rest.front() + "\"", app);
  std::string message = "unknown option \"" + rest.front() + "\"";
  if (const auto option = nearestOption(rest.front(), app)) message += " (did you mean \"" + *option + "\"?)";
  return usageError(err, message, app);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    found.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return found;
}

// The lines of the tail `after` that came after the tail `before` of the same log: where the end
// of `before` reappears at the start of `after`, what follows it; all of `after` when none of
// `before` is left in it.
std::vector<std::string> linesSince(const std::vector<std::string>& before,
                                    const std::vector<std::string>& after) {
  for (std::size_t skip = 0; skip < before.size(); ++skip) {
    const std::size_t kept = before.size() - skip;
    if (kept <= after.size() &&
        std::equal(before.begin() + static_cast<std::ptrdiff_t>(skip), before.end(), after.begin()))
      return {after.begin() + static_cast<std::ptrdiff_t>(kept), after.end()};
  }
  return after;
}

// The end of the helper's log as its "logs" reply gives it; none when it does not give it.
std::optional<std::vector<std::string>> helperLog(const Helper& helper) {
  const std::optional<Reply> logs = helper.reply({{"cmd", "logs"}});
  if (!logs) return std::nullopt;
  return lines(textMember(*logs, "helper"));
}

// After a refusal whose reason the helper logs: the lines it logged since `before` (taken before
// the request went out), or else the command that shows its log.
void pointAtTheReason(std::ostream& err, const Helper& helper,
                      const std::optional<std::vector<std::string>>& before) {
  const std::optional<std::vector<std::string>> after = before ? helperLog(helper) : std::nullopt;
  const std::vector<std::string> logged = after ? linesSince(*before, *after) : std::vector<std::string>();
  if (logged.empty()) {
    err << "quillmarctl: the helper's log may tell why: quillmarctl logs --helper\n";
    return;
  }
  err << "quillmarctl: the helper logged:\n";
  for (const std::string& line : logged) err << "  " << printable(line, LineFeeds::escaped) << "\n";
}

std::string where(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

constexpr std::chrono::milliseconds FOLLOW_PAUSE{1000};

#ifndef __APPLE__
bool systemdRuns() {
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}
#endif

// Where the helper's state and log are read while it does not answer, which is when they are needed.
std::string systemLog(const Installation& installation) {
  const std::string tail =
      "sudo tail -n " + std::to_string(TAIL_LINES) + " '" + installation.base + "/run/helper.log'";
#ifdef __APPLE__
  // A helper that could not open helper.log leaves its lines in the system log alone.
  return "while it is down, its state and last exit: sudo launchctl print system/app.quillmar.helper; its "
         "log: " +
         tail +
         "; lines from before it could write that file: log show --last 1h --predicate 'process == "
         "\"quillmar-helper\"'";
#else
  if (systemdRuns())
    return "while it is down, its state and last lines: systemctl status quillmar-helper; its whole log: "
           "sudo "
           "journalctl -u quillmar-helper";
  return "while it is down, its log: " + tail;
#endif
}

constexpr char MAY_STILL_COMPLETE[] =
    "; it may still complete the request: quillmarctl status shows the connection, quillmarctl logs --helper "
    "what it did\n";

// Exit status and message for an exchange of `command` that brought no reply; none when a reply came.
std::optional<int> unanswered(const Answer& answered, std::uint16_t port, double timeout,
                              const Command& command, std::ostream& err) {
  switch (answered.kind) {
    case Answer::Kind::noDaemon:
      err << "quillmarctl: the Quillmar helper is not running (nothing answers on " << where(port)
          << "); start it with: " << startCommand() << "\n";
      if (!command.whenDown.empty()) err << "quillmarctl: " << command.whenDown << "\n";
      return exitNoDaemon;
    case Answer::Kind::notRoot:
      err << "quillmarctl: the process answering on " << where(port) << " is not the root helper (uid "
          << answered.owner << ")\n";
      return exitNoDaemon;
    case Answer::Kind::notAccepted:
      err << "quillmarctl: nothing accepted the connection on " << where(port) << " within " << timeout
          << " s (--timeout sets the limit); nothing was sent\n";
      // The service manager holds the port while the helper is down, so a helper that failed to
      // start shows as this.
      if (!command.whenDown.empty()) err << "quillmarctl: " << command.whenDown << "\n";
      return exitNoDaemon;
    case Answer::Kind::timedOut:
      err << "quillmarctl: the helper on " << where(port) << " did not reply within " << timeout
          << " s (--timeout sets the limit)" << MAY_STILL_COMPLETE;
      return exitNoReply;
    case Answer::Kind::interrupted:
      err << "quillmarctl: interrupted before the helper on " << where(port) << " replied"
          << MAY_STILL_COMPLETE;
      return exitNoReply;
    case Answer::Kind::cancelled:
      err << "quillmarctl: interrupted before anything was sent to " << where(port) << "\n";
      return exitNoDaemon;
    case Answer::Kind::noReply:
      err << "quillmarctl: the helper on " << where(port) << " closed the connection without a reply\n";
      return exitRefused;
    case Answer::Kind::reply:
      break;
  }
  return std::nullopt;
}

// The exit status for the helper's reply, which is printed; `refusal` is set to its refusal, if it
// is one.
int replied(const std::string& line, std::uint16_t port, bool json, const Command& command,
            const Helper& helper, std::optional<std::string>& refusal, const Console& console) {
  if (json) console.out << (command.jsonLine ? command.jsonLine(line, helper) : line) << "\n";
  const Reply reply = Reply::parse(line, nullptr, false);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) {
    console.err << "quillmarctl: the reply from " << where(port) << " is not a reply of the helper\n";
    return exitRefused;
  }
  if (!reply["ok"].get<bool>()) {
    refusal = textMember(reply, "error");
    console.err << "quillmarctl: "
                << (refusal->empty() ? "the helper refused the request"
                                     : printable(command.refused(*refusal), LineFeeds::escaped))
                << "\n";
    return exitRefused;
  }
  if (!json) console.out << command.render(reply, helper);
  return exitOk;
}

// On a terminal, "connecting to de-fra… 3 s" while the reply is awaited, on one line that
// `done` clears.
class ProgressLine {
 public:
  ProgressLine(const Console& console, const std::string& text) : err_(console.err), text_(text) {
    shown_ = console.terminal && !text.empty();
    if (shown_) err_ << text_ << std::flush;
  }
  Waiting waiting() {
    if (!shown_) return {};
    return [this](std::chrono::seconds waited) {
      if (waited == shownWait_) return;
      shownWait_ = waited;
      err_ << "\r" << text_ << " " << waited.count() << " s" << std::flush;
    };
  }
  void done() {
    if (shown_) err_ << "\r\033[K" << std::flush;
  }

 private:
  std::ostream& err_;
  std::string text_;
  bool shown_;
  std::chrono::seconds shownWait_{0};
};

// Sends the request of `command` and reports the outcome.
int exchange(const Command& command, std::uint16_t port, double timeout, bool json, bool anyDaemon,
             const Console& console) {
  const Helper helper(port, anyDaemon);
  const bool explain = command.refusalLogged && console.terminal;
  const std::optional<std::vector<std::string>> before = explain ? helperLog(helper) : std::nullopt;
  const auto limit = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
  ProgressLine progress(console, command.progress);
  // Ctrl-C is a person's: a script's SIGINT keeps its usual meaning.
  std::optional<InterruptibleWaits> interruptible;
  if (console.terminal) interruptible.emplace();
  const Answer answered = ask(port, command.request, limit, anyDaemon, progress.waiting());
  interruptible.reset();
  progress.done();
  if (const std::optional<int> status = unanswered(answered, port, timeout, command, console.err))
    return *status;
  std::optional<std::string> refusal;
  const int status = replied(answered.line, port, json, command, helper, refusal, console);
  // These say all there is: the helper logs nothing more about them.
  if (refusal && command.refusalLogged && *refusal != NOT_PERMITTED && *refusal != BAD_REQUEST &&
      *refusal != UNKNOWN_LOCATION)
    pointAtTheReason(console.err, helper, before);
  return status;
}

// `quillmarctl version`: this program's version and the helper's, as its status gives it; with
// --json one object of the two, the helper's null when none answers.
std::string versionsText(bool json, std::uint16_t port, bool anyDaemon) {
  const std::optional<Reply> status = Helper(port, anyDaemon).reply({{"cmd", "status"}});
  if (json)
    return nlohmann::json{{"quillmarctl", VERSION},
                          {"helper", status ? nlohmann::json(textMember(*status, "version")) : nullptr}}
               .dump() +
           "\n";
  const std::string helper = status ? shownMember(*status, "version") : std::string();
  return std::string("quillmarctl ") + VERSION + "\nquillmar-helper " +
         (status ? (helper.empty() ? "of unknown version" : helper) : "not running") + "\n";
}

// The reply line `line` as it came with the member `key` added, when it is an object without one.
std::string withMember(const std::string& line, const char* key, const nlohmann::json& value) {
  const Reply reply = Reply::parse(line, nullptr, false);
  if (!reply.is_object() || reply.contains(key)) return line;
  const std::size_t end = line.rfind('}');
  return line.substr(0, end) + (reply.empty() ? "" : ",") + nlohmann::json(key).dump() + ":" + value.dump() +
         line.substr(end);
}

// `logs -f`: once a second the logs again, and the lines each has gained since `first`, under its
// heading when both are shown. The helper gives only the last lines of each, so a log that gained
// more in between shows that some may be missing. Ends with Ctrl-C, with status 0, or when the
// helper no longer answers or refuses, with what that ends any request with.
int followLogs(const Reply& first, const Command& logsCommand, LogChoice choice, std::uint16_t port,
               double timeout, bool anyDaemon, const Console& console) {
  struct Followed {
    const char* key;
    const char* name;
    std::vector<std::string> seen;
  };
  std::vector<Followed> logs;
  if (choice != LogChoice::helper) logs.push_back({"sb", "engine log", lines(textMember(first, "sb"))});
  if (choice != LogChoice::engine)
    logs.push_back({"helper", "helper log", lines(textMember(first, "helper"))});
  const char* heading = logs.back().name;  // the log whose lines were shown last
  Command again = logsCommand;
  again.render = [&](const Reply& reply, const Helper&) {
    std::string text;
    for (Followed& log : logs) {
      const std::vector<std::string> now = lines(textMember(reply, log.key));
      const std::vector<std::string> added = linesSince(log.seen, now);
      const bool gap = !log.seen.empty() && !added.empty() && added.size() == now.size();
      log.seen = now;
      if (added.empty()) continue;
      if (choice == LogChoice::both && heading != log.name) text += std::string("--- ") + log.name + " ---\n";
      heading = log.name;
      if (gap)
        text += "(lines may be missing here: the helper shows only the last " + std::to_string(TAIL_LINES) +
                ")\n";
      for (const std::string& line : added) text += printable(line, LineFeeds::escaped) + "\n";
    }
    return text;
  };
  const Helper helper(port, anyDaemon);
  const auto limit = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
  const InterruptibleWaits interruptible;  // Ctrl-C is how following ends
  while (console.out.flush() && rested(FOLLOW_PAUSE)) {
    const Answer answered = ask(port, again.request, limit, anyDaemon);
    if (answered.kind == Answer::Kind::interrupted || answered.kind == Answer::Kind::cancelled) break;
    if (const std::optional<int> status = unanswered(answered, port, timeout, again, console.err))
      return *status;
    std::optional<std::string> refusal;
    if (const int status = replied(answered.line, port, false, again, helper, refusal, console);
        status != exitOk)
      return status;
  }
  return exitOk;
}

// A result is only as good as its output: a full disk or a closed pipe is a failure too. The reason
// is the error of the write that failed: this flush's, or else the last one, which set the stream's
// failure.
int written(int status, std::ostream& out, std::ostream& err) {
  if (out) errno = 0;
  out.flush();
  if (out) return status;
  const int reason = errno;
  err << "quillmarctl: could not write to standard output"
      << (reason ? std::string(": ") + std::strerror(reason) : "") << "\n";
  return status == exitOk ? exitRefused : status;
}

int run(int argc, const char* const* argv, const Installation& installation, const Console& console) {
  std::ostream& out = console.out;
  std::ostream& err = console.err;
  CLI::App app{"Controls the Quillmar helper, the VPN daemon on this machine.", "quillmarctl"};
  app.formatter(std::make_shared<HelpFormat>());
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.require_subcommand(0, 1);
  app.allow_extras();  // left-over words are reported below, naming them
  app.fallthrough();   // the options of the program may also follow the verb
  std::string portText = std::to_string(installation.port);
  bool json = false;
  double timeout = DEFAULT_TIMEOUT_S;
  app.add_option(
         "--port", portText,
         "Control port of the helper on 127.0.0.1 (default " + std::to_string(installation.port) + ")")
      ->option_text("PORT")
      ->check(portNumber);
  app.add_flag(
      "--json", json,
      "Print the helper's reply exactly as it came (status -v adds the tun interface to it as \"tun\"; "
      "version prints both versions as one object)");
  bool anyDaemon = false;
  app.add_flag("--insecure-any-daemon", anyDaemon,
               "Send the request to whatever answers on the port, not only to the helper running as root "
               "(for tests and demos)");
  app.add_option(
         "--timeout", timeout,
         "Seconds to wait for the helper's reply (default " +
             std::to_string(static_cast<int>(DEFAULT_TIMEOUT_S)) +
             ", which outlasts the longest connect: the server-list fetch (60 s at most), the proxy's "
             "name look-up (5 s at most), the engine start)")
      ->option_text("SECONDS")
      ->check(seconds);
  app.footer(
      "Exit status: 0 done; 1 the helper refused (doctor: a check did not pass; bugreport: the report "
      "could not be written), or its reply or this output failed; 2 usage error; 3 nothing was sent: no "
      "helper answers, what answers is not the root helper, or nothing accepted the connection within "
      "--timeout; 4 no reply within --timeout (the helper may still complete the request).");
  app.set_version_flag("--version", std::string("quillmarctl ") + VERSION);

  std::optional<Command> command;
  bool verbose = false;
  CLI::App* status = app.add_subcommand("status", "Show the connection, the kill switch and lockdown");
  status->add_flag("-v,--verbose", verbose,
                   "Also show the helper's version, the tun interface and lockdown when it is off");
  status->callback([&] {
    command = {{{"cmd", "status"}}, [&verbose](const Reply& r, const Helper& helper) {
                 // Lockdown puts the kill switch on, so a status without it needs no question.
                 const std::optional<Reply> lockdown = verbose || boolMember(r, "killswitch")
                                                           ? helper.reply({{"cmd", "lockdown"}})
                                                           : std::nullopt;
                 return statusText(r, std::time(nullptr), lockdown) +
                        (verbose ? detailsText(r, helper.reply({{"cmd", "logs"}}), lockdown) : std::string());
               }};
    if (verbose)
      command->jsonLine = [](const std::string& line, const Helper& helper) {
        const std::optional<Reply> logs = helper.reply({{"cmd", "logs"}});
        return withMember(line, "tun", logs ? nlohmann::json(textMember(*logs, "tun")) : nullptr);
      };
  });

  ConnectArgs c;
  CLI::App* connect = app.add_subcommand("connect", "Connect to a location");
  connect
      ->add_option("LOCATION", c.location,
                   "Location id, one of those that quillmarctl locations --iid ID lists")
      ->required();
  connect->add_option("--iid", c.iid, INSTALLATION_ID)->option_text("ID")->required();
  connect->add_flag("--killswitch", c.killswitch, "Let traffic out only through the tunnel");
  connect->add_flag("--lan", c.lan, "Keep local networks reachable, outside the tunnel");
  connect->add_flag("--cleanweb", c.cleanweb, "Resolve names with the filtering DNS resolver 94.140.14.14");
  connect->add_flag(
      "--webblock", c.webblock,
      "Resolve names with the stricter filtering DNS resolver 94.140.14.15 (wins over --cleanweb)");
  connect->add_flag("--small-packets", c.smallPackets, "Use a tunnel MTU of 1280 instead of 1500");
  connect
      ->add_option("--bypass", c.bypass,
                   "Process name whose traffic goes outside the tunnel; one per --bypass, which may be given "
                   "more than once")
      ->option_text("APP")
      ->allow_extra_args(false);
  connect->callback([&] {
    checkIdentifier("location", c.location, LOC_MAX, LOC_EXTRA);
    checkIdentifier("installation id", c.iid, IID_MAX, "");
    checkBypass(c.bypass, connectRequest(c));
    command = {
        connectRequest(c), [&c](const Reply&, const Helper&) { return "connected to " + c.location + "\n"; },
        [&c](const std::string& e) {
          return e == UNKNOWN_LOCATION
                     ? e + " \"" + c.location + "\" (quillmarctl locations --iid " + c.iid + " lists them)"
                     : e;
        },
        "connecting to " + c.location + "\u2026", true};
  });

  std::string listedIid;
  CLI::App* locations = app.add_subcommand(
      "locations", "List the location ids of the server list, as a connect would find them");
  locations->add_option("--iid", listedIid, INSTALLATION_ID)->option_text("ID")->required();
  locations->callback([&] {
    checkIdentifier("installation id", listedIid, IID_MAX, "");
    command = {{{"cmd", "locations"}, {"iid", listedIid}},
               [](const Reply& r, const Helper&) { return locationsText(r); },
               [](const std::string& e) { return e; },
               "fetching the server list\u2026",
               true};
  });

  app.add_subcommand("disconnect", "End the connection")->callback([&] {
    command = {{{"cmd", "disconnect"}},
               [](const Reply&, const Helper&) { return std::string("disconnected\n"); }};
  });

  const CLI::Validator onOrOff(
      [](std::string& value) {
        const std::string word = CLI::detail::to_lower(value);
        if (word != "on" && word != "off") return "\"" + value + "\" is not on or off";
        value = word;
        return std::string();
      },
      "");
  std::string state;
  CLI::App* killswitch = app.add_subcommand("killswitch", "Switch the kill switch on or off");
  killswitch->add_option("STATE", state, "on or off, in any case")
      ->option_text("on|off")
      ->required()
      ->transform(onOrOff);
  killswitch->callback([&] {
    command = {{{"cmd", "killswitch"}, {"on", state == "on"}},
               [&state](const Reply& r, const Helper& helper) {
                 const bool on = boolMember(r, "on");
                 const std::string set =
                     killswitchSetText(on, on ? helper.reply({{"cmd", "status"}}) : std::nullopt);
                 // Only lockdown keeps it on.
                 return on && state == "off"
                            ? set + "lockdown is on and keeps it on: quillmarctl lockdown off first\n"
                            : set;
               }};
  });

  std::string lockdownState;
  CLI::App* lockdown = app.add_subcommand(
      "lockdown",
      "Show lockdown, or switch it on or off: on, traffic is blocked whenever no connection is up "
      "(also while the helper is stopped and from the start of the system), and every connection "
      "has the kill switch");
  lockdown->add_option("STATE", lockdownState, "on or off, in any case; none: show it")
      ->option_text("on|off")
      ->transform(onOrOff);
  lockdown->callback([&] {
    if (lockdownState.empty()) {
      command = {{{"cmd", "lockdown"}}, [](const Reply& r, const Helper&) {
                   return std::string(boolMember(r, "on") ? "lockdown on\n" : "lockdown off\n");
                 }};
      return;
    }
    command = {{{"cmd", "lockdown"}, {"on", lockdownState == "on"}},
               [](const Reply& r, const Helper&) { return lockdownSetText(boolMember(r, "on")); }};
  });

  bool engineOnly = false;
  bool helperOnly = false;
  std::size_t lineCount = TAIL_LINES;
  bool follow = false;
  LogChoice choice = LogChoice::both;
  std::optional<Reply> shownLogs;  // for -f: what was shown first
  CLI::App* logs = app.add_subcommand("logs", "Show the end of the engine's and the helper's logs");
  logs->add_flag("--engine", engineOnly, "Only the engine's log");
  logs->add_flag("--helper", helperOnly, "Only the helper's log");
  const CLI::Option* lineOption =
      logs->add_option("-n,--lines", lineCount,
                       "Show the last N lines of each log (default and most " + std::to_string(TAIL_LINES) +
                           ", which is all the helper gives)")
          ->option_text("N")
          ->check(lineNumber);
  logs->add_flag(
      "-f,--follow", follow,
      "Then show the lines each log gains, looking once a second, until Ctrl-C or until the helper "
      "stops answering");
  logs->callback([&] {
    if (engineOnly && helperOnly) throw CLI::ValidationError("--engine and --helper exclude each other");
    choice = engineOnly ? LogChoice::engine : helperOnly ? LogChoice::helper : LogChoice::both;
    command = {{{"cmd", "logs"}}, [&](const Reply& r, const Helper&) {
                 shownLogs = r;
                 return logsText(r, choice, lineCount);
               }};
    command->whenDown = systemLog(installation);
  });

  std::string topic;
  CLI::App* help = app.add_subcommand("help", "Show this help, or the help of one command");
  help->add_option("COMMAND", topic, "The command to explain");
  app.add_subcommand("version", "Show the versions of quillmarctl and of the helper that answers");
  std::string reportFile;
  CLI::App* report = app.add_subcommand(
      "bugreport", "Write a problem report to a new file: status, versions, checks, logs, service, firewall");
  report->add_option("FILE", reportFile,
                     "The file to create (mode 600; never over one that exists); default "
                     "quillmar-bugreport-TIME.txt here");
  report->footer(
      "The installation id and the proxy's host, port, user name and password are replaced by stand-ins; the "
      "report says what it left out. Run as root it also holds the packet filter's table, and it reads the "
      "logs itself when the helper is down. Exit status: 0 written; 1 not written; 2 usage error.");
  app.add_subcommand("doctor", "Check the installation: the helper, the engine, the directories, the service")
      ->footer(
          "Exit status: 0 every check that ran passed; 1 a check did not pass (or one that only root "
          "can complete did not); 2 usage error. --json prints the checks as one JSON object.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    return usageError(err, e.what(), app);
  }
  if (const auto rest = app.remaining(); !rest.empty()) return leftOver(err, app, rest);
  const auto port = static_cast<std::uint16_t>(std::stoul(portText));
  if (app.got_subcommand("version")) {
    out << versionsText(json, port, anyDaemon);
    return exitOk;
  }
  if (app.got_subcommand("bugreport")) {
    Installation checked = installation;
    checked.port = port;
    return bugreport(checked, anyDaemon, reportFile, out, err);
  }
  if (app.got_subcommand("doctor")) {
    Installation checked = installation;
    checked.port = port;
    return doctor(checked, anyDaemon, json, out);
  }
  if (app.got_subcommand("help") || argc <= 1) {
    // help() itself would explain the help verb, the one that was parsed.
    if (topic.empty()) {
      out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return exitOk;
    }
    const auto named = app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == topic; });
    if (named.empty()) return unknownCommand(err, topic, app);
    out << named.front()->help(app.get_name());
    return exitOk;
  }
  if (!command)
    return usageError(err,
                      "a command is required: status, connect, locations, disconnect, killswitch, lockdown, "
                      "logs, version, doctor or "
                      "bugreport",
                      app);
  if (json && (follow || lineOption->count() > 0))
    return usageError(err, "-n and -f do not go with --json, which prints the helper's reply as it came",
                      app);
  const int exited = exchange(*command, port, timeout, json, anyDaemon, console);
  if (exited != exitOk || !follow) return exited;
  return followLogs(*shownLogs, *command, choice, port, timeout, anyDaemon, console);
}

}  // namespace

std::string startCommand() {
#ifdef __APPLE__
  return "sudo launchctl bootstrap system /Library/LaunchDaemons/app.quillmar.helper.plist";
#else
  if (systemdRuns()) return "sudo systemctl start quillmar-helper";
  return "sudo quillmar-helper (systemd does not run here; keep it running under the service manager in use)";
#endif
}

int runCtl(int argc, const char* const* argv, const Installation& installation, const Console& console) {
  return written(run(argc, argv, installation, console), console.out, console.err);
}

}  // namespace quillmar::cli
