// The daemon with settings for tests: `quillmar-test-daemon SETTINGS.json`. It runs exactly the
// production start-up and serving code; only the settings come from the file. Its exit status is
// the daemon's (0 after SIGTERM, 1 when the listener fails), or 2 when the file is unusable.
//
// The settings file is one JSON object. "base" is required; every other member is optional. A
// missing one keeps the value settingsFor gives, not the production value of the build settings:
// "api" and the tool paths are empty, "obfKey" is twelve zero bytes, "firewall" is "nft" and
// "controlGroup" is empty (every local peer may drive the daemon), whatever the build says; "port"
// is 47651, and the CA file, the fetch's idle limit and the connection limits are production's.
// Without "openFiles" the daemon starts with the descriptor limits it inherits. A listening socket
// handed over as a service manager hands it (LISTEN_PID and LISTEN_FDS) is taken as main takes it.
// The members:
//   "base":        text, the support directory; the run directory is base + "/run" and the engine
//                  executable base + "/sing-box"
//   "port":        integer, the control port on 127.0.0.1
//   "api":         text, the server-list endpoint (https://HOST:PORT/api/servers)
//   "obfKey":      text, 24 hexadecimal digits: the 12 bytes of the credential key
//   "firewall":    text, "nft" or "pf"
//   "tools":       object of absolute paths: "pfctl", "ifconfig", "pkill", "pgrep"
//   "caFile":      text, a PEM file of trusted certificates for the server-list fetch
//   "fetchIdleMs": integer, the idle limit of the server-list fetch in milliseconds
//   "controlGroup": text, the group whose members may drive the daemon besides root
//   "maxConnections":    integer, the control connections open at once
//   "requestDeadlineMs": integer, the time a connection has for its request line
//   "replyDeadlineMs":   integer, the time a connection's peer has to take the reply
//   "openFiles":   [soft, hard], the descriptor limits the daemon starts with (set here first)
//   "notifySocket": text, the service manager's socket the daemon reports its readiness to
//   "journalStream": text, "DEVICE:INODE" of the journal's stream, as systemd's JOURNAL_STREAM
//   "logLimit":    integer, the size in bytes past which helper.log is rotated
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/service_socket.hpp"
#include "daemon/daemon.hpp"

namespace {

using nlohmann::json;
using quillmar::Settings;

quillmar::ObfKey obfKeyOf(const std::string& hex) {
  quillmar::ObfKey key{};
  if (hex.size() != 2 * key.size() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw std::invalid_argument("obfKey must be 24 hexadecimal digits");
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

Settings settingsOf(const json& file) {
  Settings s = quillmar::settingsFor(file.at("base").get<std::string>());
  s.port = file.value("port", s.port);
  s.controlGroup = file.value("controlGroup", s.controlGroup);
  s.api = file.value("api", s.api);
  if (file.contains("obfKey")) s.obfKey = obfKeyOf(file.at("obfKey").get<std::string>());
  const std::string firewall = file.value("firewall", std::string("nft"));
  if (firewall != "nft" && firewall != "pf") throw std::invalid_argument("firewall must be nft or pf");
  s.firewall = firewall == "pf" ? quillmar::FirewallKind::pf : quillmar::FirewallKind::nft;
  const json tools = file.value("tools", json::object());
  s.tools = {.pfctl = tools.value("pfctl", s.tools.pfctl),
             .ifconfig = tools.value("ifconfig", s.tools.ifconfig),
             .pkill = tools.value("pkill", s.tools.pkill),
             .pgrep = tools.value("pgrep", s.tools.pgrep)};
  s.caFile = file.value("caFile", s.caFile);
  s.fetchIdle = std::chrono::milliseconds(file.value("fetchIdleMs", s.fetchIdle.count()));
  s.maxConnections = file.value("maxConnections", s.maxConnections);
  s.requestDeadline = std::chrono::milliseconds(file.value("requestDeadlineMs", s.requestDeadline.count()));
  s.notifySocket = file.value("notifySocket", s.notifySocket);
  s.journalStream = file.value("journalStream", s.journalStream);
  s.logLimit = file.value("logLimit", s.logLimit);
  s.replyDeadline = std::chrono::milliseconds(file.value("replyDeadlineMs", s.replyDeadline.count()));
  return s;
}

void setOpenFiles(const json& file) {
  if (!file.contains("openFiles")) return;
  const rlimit files{file.at("openFiles").at(0).get<rlim_t>(), file.at("openFiles").at(1).get<rlim_t>()};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) throw std::runtime_error("cannot set openFiles");
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  try {
    if (argc != 2) throw std::invalid_argument("usage: quillmar-test-daemon SETTINGS.json");
    std::ifstream in(argv[1]);
    if (!in) throw std::invalid_argument(std::string("cannot read ") + argv[1]);
    const json file = json::parse(in);
    settings = settingsOf(file);
    setOpenFiles(file);
    settings.handedSocket = quillmar::takeHandedSocket();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmar-test-daemon: %s\n", e.what());
    return 2;
  }
  return quillmar::exitStatus(quillmar::runDaemon(settings));
}
