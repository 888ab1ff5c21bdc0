#include <algorithm>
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
  s.tools = {
      .pfctl = build::PFCTL, .ifconfig = build::IFCONFIG, .pkill = build::PKILL, .pgrep = build::PGREP};
  return s;
}

}  // namespace

int main() { return quillmar::exitStatus(quillmar::runDaemon(buildSettings())); }
