#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmar {

inline constexpr char VERSION[] = QUILLMAR_VERSION;

using ObfKey = std::array<std::uint8_t, 12>;

enum class FirewallKind { pf, nft };

// The control port's listening socket as a service manager that holds the port handed it over
// (systemd's socket activation, launchd's Sockets key), found by main.
struct HandedSocket {
  // The descriptor, which the daemon checks before it takes it, or closes; -1 when none is handed.
  int fd = -1;
  // Why what the service manager seemed to offer is not this process's to take; empty when nothing
  // was offered or `fd` holds it.
  std::string refused;
};

// Everything the daemon treats as a constant. main builds the production value from the build
// settings; tests build their own with temp dirs, a free port and stand-in tools.
struct Settings {
  std::string base;     // support directory
  std::string run;      // run directory: configuration, engine output, rules files
  std::string singbox;  // engine executable
  std::uint16_t port = 47651;
  // The group whose members, besides root, may connect, disconnect, switch the kill switch and
  // read the logs; empty lets every local peer do so.
  std::string controlGroup;
  std::string api;  // server-list endpoint
  ObfKey obfKey{};
  FirewallKind firewall = FirewallKind::nft;
  // The service manager's socket for the daemon's readiness (systemd's NOTIFY_SOCKET, handed on by
  // main); empty when no service manager waits for it.
  std::string notifySocket;
  // The device and inode of the journal's stream ("DEVICE:INODE", systemd's JOURNAL_STREAM, handed
  // on by main); empty when standard error was not connected to the journal.
  std::string journalStream;
  // Without a descriptor the daemon binds the port itself.
  HandedSocket handedSocket;

  struct Tools {
    std::string pfctl;
    std::string ifconfig;
    std::string pkill;
    std::string pgrep;
  } tools;

  // Production leaves these as they are: the system trust store, the 12-second idle limit, the
  // control connections open at once, the time a connection has for its request line, the time its
  // peer has to take the reply and the size past which helper.log is rotated.
  std::string caFile;
  std::chrono::milliseconds fetchIdle{12'000};
  std::size_t maxConnections = 512;
  std::chrono::milliseconds requestDeadline{10'000};
  std::chrono::milliseconds replyDeadline{10'000};
  std::uintmax_t logLimit = 4 << 20;
};

// The files of the run directory, by name: the engine's configuration and output, the daemon's
// log, what it keeps of the user's wishes across its own end and, with pf, the rules and the enable
// reference it holds.
inline constexpr char ENGINE_CONFIG_FILE[] = "cfg.json";
inline constexpr char ENGINE_LOG_FILE[] = "sb.log";
inline constexpr char HELPER_LOG_FILE[] = "helper.log";
inline constexpr char KEPT_STATE_FILE[] = "state.json";
inline constexpr char PF_RULES_FILE[] = "pf.rules";
inline constexpr char PF_TOKEN_FILE[] = "pf.token";

// The settings with `base` and the run directory and engine path derived from it.
inline Settings settingsFor(std::string base) {
  Settings s;
  s.run = base + "/run";
  s.singbox = base + "/sing-box";
  s.base = std::move(base);
  return s;
}

}  // namespace quillmar
