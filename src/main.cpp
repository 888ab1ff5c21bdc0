#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "core/service_socket.hpp"
#include "daemon/daemon.hpp"

namespace {

quillmar::Settings buildSettings() {
  using namespace quillmar;
  Settings s = settingsFor(build::BASE);
  s.port = build::PORT;
  s.controlGroup = build::CONTROL_GROUP;
  s.api = build::API;
  std::copy(std::begin(build::OBF_KEY), std::end(build::OBF_KEY), s.obfKey.begin());
  s.firewall = std::string_view(build::FIREWALL) == "pf" ? FirewallKind::pf : FirewallKind::nft;
  s.tools = {
      .pfctl = build::PFCTL, .ifconfig = build::IFCONFIG, .pkill = build::PKILL, .pgrep = build::PGREP};
  return s;
}

// What the service manager tells the daemon in its environment: the socket for the readiness
// message, and what standard error is connected to (as it hands over the listening socket it may
// hold the port with). Taken out of it, so that no tool the daemon runs can speak in its name or
// take the journal's stream for its own.
std::string taken(const char* name) {
  const char* value = std::getenv(name);
  std::string out = value ? value : "";
  ::unsetenv(name);
  return out;
}

}  // namespace

// An argument is refused before anything is done: whoever gives one (a --help, a --version)
// expects something other than a start of the daemon as root.
int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("usage: quillmar-helper (it takes no arguments; see quillmar-helper(8))\n", stderr);
    return 2;
  }
  quillmar::Settings settings = buildSettings();
  settings.notifySocket = taken("NOTIFY_SOCKET");
  settings.journalStream = taken("JOURNAL_STREAM");
  settings.handedSocket = quillmar::takeHandedSocket();
  return quillmar::exitStatus(quillmar::runDaemon(settings));
}
