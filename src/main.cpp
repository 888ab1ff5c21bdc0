#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "core/daemon.hpp"

namespace {

quillmar::Settings buildSettings() {
  using namespace quillmar;
  Settings s = settingsFor(build::BASE);
  s.port = build::PORT;
  s.controlGroup = build::CONTROL_GROUP;
  s.api = build::API;
  std::copy(std::begin(build::OBF_KEY), std::end(build::OBF_KEY), s.obfKey.begin());
  s.firewall = std::string_view(build::FIREWALL) == "pf" ? FirewallKind::pf : FirewallKind::nft;
  s.tools = {.pfctl = build::PFCTL,
             .nft = build::NFT,
             .ifconfig = build::IFCONFIG,
             .pkill = build::PKILL,
             .pgrep = build::PGREP};
  return s;
}

// The service manager's socket for the readiness message, the one thing the daemon takes from its
// environment; taken out of it, so that no tool the daemon runs can speak in its name.
std::string notifySocket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  std::string taken = socket ? socket : "";
  ::unsetenv("NOTIFY_SOCKET");
  return taken;
}

}  // namespace

int main() {
  quillmar::Settings settings = buildSettings();
  settings.notifySocket = notifySocket();
  return quillmar::exitStatus(quillmar::runDaemon(settings));
}
