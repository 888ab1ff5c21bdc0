#include "cli/ctl.hpp"

#include <CLI/CLI.hpp>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cli/client.hpp"
#include "cli/render.hpp"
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

// The one request of this run and how an "ok" reply to it reads.
struct Command {
  nlohmann::json request;
  std::function<std::string(const Reply&)> render;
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

int report(const Answer& answered, std::uint16_t port, bool json, const Command& command, std::ostream& out,
           std::ostream& err) {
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
    err << "quillmarctl: " << (error.empty() ? "the helper refused the request" : error) << "\n";
    return exitRefused;
  }
  if (!json) out << command.render(reply);
  return exitOk;
}

}  // namespace

int runCtl(int argc, const char* const* argv, std::uint16_t defaultPort, std::ostream& out,
           std::ostream& err) {
  CLI::App app{"Controls the Quillmar helper, the VPN daemon on this machine.", "quillmarctl"};
  app.require_subcommand(1);
  app.fallthrough();  // --port and --json may also follow the verb
  unsigned port = defaultPort;
  bool json = false;
  app.add_option("--port", port, "Control port of the helper on 127.0.0.1")
      ->type_name("PORT")
      ->check(CLI::Range(1u, 65535u))
      ->capture_default_str();
  app.add_flag("--json", json, "Print the helper's reply exactly as it came");
  bool anyDaemon = false;
  app.add_flag("--insecure-any-daemon", anyDaemon,
               "Send the request whoever answers on the port, not only the helper running as root (for "
               "tests and demos)");
  app.set_version_flag("--version", std::string("quillmarctl ") + VERSION);

  Command command;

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
    command = {connectRequest(c), [&c](const Reply&) { return "connected to " + c.location + "\n"; }};
  });

  app.add_subcommand("disconnect", "End the connection")->callback([&] {
    command = {{{"cmd", "disconnect"}}, [](const Reply&) { return std::string("disconnected\n"); }};
  });

  std::string state;
  CLI::App* killswitch = app.add_subcommand("killswitch", "Switch the kill switch on or off");
  killswitch->add_option("STATE", state, "on or off")
      ->type_name("on|off")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? exitOk : exitUsage;
  }
  const auto p = static_cast<std::uint16_t>(port);
  return report(ask(p, command.request, anyDaemon), p, json, command, out, err);
}

}  // namespace quillmar::cli
