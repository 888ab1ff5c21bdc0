#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quillmar::cli {

// How a person starts the daemon here: through its service definition, or by hand on a Linux
// where systemd does not run.
std::string startCommand();

// Exit statuses of quillmarctl.
enum Exit : int {
  exitOk = 0,        // the daemon replied "ok" true
  exitRefused = 1,   // the daemon refused, or its reply could not be read
  exitUsage = 2,     // the command line is wrong
  exitNoDaemon = 3,  // nothing answers on the port, or what answers is not the root helper
  exitNoReply = 4,   // the request went out but no reply came in time; the helper may still act on it
};

// What quillmarctl knows of the installation it belongs to: the build's settings and where this
// platform keeps the rest. Tests put stand-ins in their place.
struct Installation {
  std::uint16_t port;
  std::string base;            // the support directory: the engine and the run directory
  std::string firewallTool;    // nft or pfctl
  std::string pfConf;          // the pf configuration that must reference the helper's anchor; empty: nft
  std::string tunDevice;       // the device a tun interface is made with; empty where there is none
  std::string serviceManager;  // systemctl or launchctl
  bool placeholders;           // the build kept a placeholder endpoint or key
  std::vector<std::string> rulesListing;  // what firewallTool is given to list the helper's rules
  std::string serviceRunning;  // what exists only while the service manager runs; empty: it always does
};

// Where quillmarctl writes: `terminal` says that `err` is a terminal, for the lines that only a
// person watching needs.
struct Console {
  std::ostream& out;
  std::ostream& err;
  bool terminal = false;
};

// The whole of quillmarctl: parses the command line, sends the one request it names to the
// daemon on 127.0.0.1 (`installation.port` unless --port says otherwise), prints the reply to
// `console.out` and problems to `console.err`, and returns the exit status.
int runCtl(int argc, const char* const* argv, const Installation& installation, const Console& console);

}  // namespace quillmar::cli
