#include "cli/ctl.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/client.hpp"
#include "cli/render.hpp"
#include "control/dispatcher.hpp"
#include "core/settings.hpp"

namespace quillmar::cli {

namespace {

// How a person starts the daemon where its service definition is installed.
#ifdef __APPLE__
constexpr char START_COMMAND[] =
    "sudo launchctl bootstrap system /Library/LaunchDaemons/app.quillmar.helper.plist";
#else
constexpr char START_COMMAND[] = "sudo systemctl start quillmar-helper";
#endif

// Longer than the longest connect the daemon can take: a server-list fetch that gives up after
// 60 s, a name look-up of the proxy host (the resolver's retries, 30 s at most) and an engine
// start (3 s to stop the old engine, 1.5 s settling, 30 interface checks).
constexpr double DEFAULT_TIMEOUT_S = 120;
constexpr double LONGEST_TIMEOUT_S = 86400;

// The one request of this run and how the reply to it reads.
struct Command {
  nlohmann::json request;
  std::function<std::string(const Reply&)> render;
  // The refusal as the user reads it: the daemon's message unless the command adds to it.
  std::function<std::string(const std::string&)> refused = [](const std::string& e) { return e; };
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

// The verb `word` was most likely meant to be: one it begins, or one within two typing slips.
std::optional<std::string> nearestVerb(const std::string& word, const std::vector<std::string>& verbs) {
  std::optional<std::string> best;
  std::size_t bestDistance = 3;
  for (const std::string& verb : verbs) {
    const std::size_t d = verb.starts_with(word) ? 1 : editDistance(word, verb);
    if (d < bestDistance) best = verb, bestDistance = d;
  }
  return best;
}

// A time limit: a number of seconds above 0 and at most a day.
const CLI::Validator seconds(
    [](std::string& value) {
      double s = 0;
      try {
        std::size_t end = 0;
        s = std::stod(value, &end);
        if (end != value.size()) s = 0;
      } catch (const std::exception&) {
      }
      return s > 0 && s <= LONGEST_TIMEOUT_S
                 ? std::string()
                 : "\"" + value + "\" is not a number of seconds above 0 and at most " +
                       std::to_string(static_cast<int>(LONGEST_TIMEOUT_S));
    },
    "");

int usageError(std::ostream& err, const std::string& message) {
  err << "quillmarctl: " << message << "\nRun 'quillmarctl --help' for usage.\n";
  return exitUsage;
}

int unknownCommand(std::ostream& err, const std::string& word, const CLI::App& app) {
  std::vector<std::string> verbs;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    verbs.push_back(sub->get_name());
  std::string message = "unknown command \"" + word + "\"";
  if (const auto verb = nearestVerb(word, verbs)) message += " (did you mean \"" + *verb + "\"?)";
  return usageError(err, message);
}

// The usage error for the words the parser left over: the first word is the verb when no verb
// was recognised.
int leftOver(std::ostream& err, const CLI::App& app, const std::vector<std::string>& rest) {
  const auto word =
      std::find_if(rest.begin(), rest.end(), [](const std::string& w) { return !w.starts_with('-'); });
  if (app.get_subcommands().empty() && word != rest.end()) return unknownCommand(err, *word, app);
  return usageError(err, (rest.front().starts_with('-') ? "unknown option \"" : "unexpected argument \"") +
                             rest.front() + "\"");
}

int report(const Answer& answered, std::uint16_t port, double timeout, bool json, const Command& command,
           std::ostream& out, std::ostream& err) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  switch (answered.kind) {
    case Answer::Kind::noDaemon:
      err << "quillmarctl: the Quillmar helper is not running (nothing answers on " << where
          << "); start it with: " << START_COMMAND << "\n";
      return exitNoDaemon;
    case Answer::Kind::notRoot:
      err << "quillmarctl: the process answering on " << where << " is not the root helper (uid "
          << (answered.owner ? std::to_string(*answered.owner) : std::string("unknown")) << ")\n";
      return exitNoDaemon;
    case Answer::Kind::timedOut:
      err << "quillmarctl: the helper on " << where << " did not reply within " << timeout
          << " s (--timeout sets the limit)\n";
      return exitNoDaemon;
    case Answer::Kind::noReply:
      err << "quillmarctl: the helper on " << where << " closed the connection without a reply\n";
      return exitRefused;
    case Answer::Kind::reply:
      break;
  }
  if (json) out << answered.line << "\n";
  const Reply reply = Reply::parse(answered.line, nullptr, false);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) {
    err << "quillmarctl: the reply from " << where << " is not a reply of the helper\n";
    return exitRefused;
  }
  if (!reply["ok"].get<bool>()) {
    const std::string error = textMember(reply, "error");
    err << "quillmarctl: " << (error.empty() ? "the helper refused the request" : command.refused(error))
        << "\n";
    return exitRefused;
  }
  if (!json) out << command.render(reply);
  return exitOk;
}

// A result is only as good as its output: a full disk or a closed pipe is a failure too.
int written(int status, std::ostream& out, std::ostream& err) {
  out.flush();
  if (out) return status;
  err << "quillmarctl: could not write to standard output\n";
  return status == exitOk ? exitRefused : status;
}

int run(int argc, const char* const* argv, std::uint16_t defaultPort, std::ostream& out, std::ostream& err) {
  CLI::App app{"Controls the Quillmar helper, the VPN daemon on this machine.", "quillmarctl"};
  app.require_subcommand(0, 1);
  app.allow_extras();  // left-over words are reported below, naming them
  app.fallthrough();   // the options of the program may also follow the verb
  unsigned port = defaultPort;
  bool json = false;
  double timeout = DEFAULT_TIMEOUT_S;
  app.add_option("--port", port, "Control port of the helper on 127.0.0.1")
      ->type_name("PORT")
      ->check(CLI::Range(1u, 65535u))
      ->capture_default_str();
  app.add_flag("--json", json, "Print the helper's reply exactly as it came");
  bool anyDaemon = false;
  app.add_flag("--insecure-any-daemon", anyDaemon,
               "Send the request whoever answers on the port, not only the helper running as root (for "
               "tests and demos)");
  app.add_option("--timeout", timeout,
                 "Seconds to wait for the helper's reply; the default outlasts the longest connect "
                 "(a 60-second server-list fetch, the proxy's name look-up, the engine start)")
      ->type_name("SECONDS")
      ->check(seconds)
      ->capture_default_str();
  app.footer(
      "Exit status: 0 done; 1 the helper refused, or its reply or this output failed; 2 usage error; "
      "3 no helper answers, what answers is not the root helper, or none replied within --timeout.");
  const std::string version = std::string("quillmarctl ") + VERSION;
  app.set_version_flag("--version", version);

  std::optional<Command> command;

  app.add_subcommand("status", "Show the connection and the kill switch")->callback([&] {
    command = {{{"cmd", "status"}}, [](const Reply& r) { return statusText(r, std::time(nullptr)); }};
  });

  ConnectArgs c;
  CLI::App* connect = app.add_subcommand("connect", "Connect to a location");
  connect->add_option("LOCATION", c.location, "Location id")->type_name("ID")->required();
  connect->add_option("--iid", c.iid, "Installation id of this client")->type_name("ID")->required();
  connect->add_flag("--killswitch", c.killswitch, "Let traffic out only through the tunnel");
  connect->add_flag("--lan", c.lan, "Keep local networks reachable, outside the tunnel");
  connect->add_flag("--cleanweb", c.cleanweb, "Resolve names with the filtering DNS resolver 94.140.14.14");
  connect->add_flag(
      "--webblock", c.webblock,
      "Resolve names with the stricter filtering DNS resolver 94.140.14.15 (wins over --cleanweb)");
  connect->add_flag("--small-packets", c.smallPackets, "Use a tunnel MTU of 1280 instead of 1500");
  connect->add_option("--bypass", c.bypass, "Process name whose traffic goes outside the tunnel (repeatable)")
      ->type_name("APP")
      ->allow_extra_args(false);
  connect->callback([&] {
    checkIdentifier("location", c.location, LOC_MAX, LOC_EXTRA);
    checkIdentifier("installation id", c.iid, IID_MAX, "");
    command = {
        connectRequest(c), [&c](const Reply&) { return "connected to " + c.location + "\n"; },
        [&c](const std::string& e) { return e == "Unknown location" ? e + " \"" + c.location + "\"" : e; }};
  });

  app.add_subcommand("disconnect", "End the connection")->callback([&] {
    command = {{{"cmd", "disconnect"}}, [](const Reply&) { return std::string("disconnected\n"); }};
  });

  std::string state;
  CLI::App* killswitch = app.add_subcommand("killswitch", "Switch the kill switch on or off");
  killswitch->add_option("STATE", state, "on or off, in any case")
      ->type_name("on|off")
      ->required()
      ->transform(CLI::IsMember({"on", "off"}, CLI::ignore_case));
  killswitch->callback([&] {
    command = {{{"cmd", "killswitch"}, {"on", state == "on"}},
               [](const Reply& r) { return killswitchText(boolMember(r, "on")) + "\n"; }};
  });

  bool engineOnly = false;
  bool helperOnly = false;
  CLI::App* logs = app.add_subcommand("logs", "Show the end of the engine's and the helper's logs");
  CLI::Option* engine = logs->add_flag("--engine", engineOnly, "Only the engine's log");
  logs->add_flag("--helper", helperOnly, "Only the helper's log")->excludes(engine);
  logs->callback([&] {
    const LogChoice choice = engineOnly   ? LogChoice::engine
                             : helperOnly ? LogChoice::helper
                                          : LogChoice::both;
    command = {{{"cmd", "logs"}}, [choice](const Reply& r) { return logsText(r, choice); }};
  });

  std::string topic;
  CLI::App* help = app.add_subcommand("help", "Show this help, or the help of one command");
  help->add_option("COMMAND", topic, "The command to explain");
  app.add_subcommand("version", "Show the version of quillmarctl");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    return usageError(err, e.what());
  }
  if (const auto rest = app.remaining(); !rest.empty()) return leftOver(err, app, rest);
  if (app.got_subcommand("version")) {
    out << version << "\n";
    return exitOk;
  }
  if (app.got_subcommand("help")) {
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
    return usageError(err, "a command is required: status, connect, disconnect, killswitch or logs");
  const auto p = static_cast<std::uint16_t>(port);
  const auto limit = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
  return report(ask(p, command->request, limit, anyDaemon), p, timeout, json, *command, out, err);
}

}  // namespace

int runCtl(int argc, const char* const* argv, std::uint16_t defaultPort, std::ostream& out,
           std::ostream& err) {
  return written(run(argc, argv, defaultPort, out, err), out, err);
}

}  // namespace quillmar::cli
