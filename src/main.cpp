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

// The service manager's socket for the readiness message, which the daemon takes from its
// environment (as it takes the listening socket the service manager may hold the port with); taken
// out of it, so that no tool the daemon runs can speak in its name.
std::string notifySocket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  std::string taken = socket ? socket : "";
  ::unsetenv("NOTIFY_SOCKET");
  return taken;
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
  settings.notifySocket = notifySocket();
  settings.handedSocket = quillmar::takeHandedSocket();
  return quillmar::exitStatus(quillmar::runDaemon(settings));
}
