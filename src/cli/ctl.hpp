#pragma once

#include <cstdint>
#include <ostream>

namespace quillmar::cli {

// Exit statuses of quillmarctl.
enum Exit : int {
  exitOk = 0,        // the daemon replied "ok" true
  exitRefused = 1,   // the daemon refused, or its reply could not be read
  exitUsage = 2,     // the command line is wrong
  exitNoDaemon = 3,  // nothing answers on the port, or what answers is not the root helper
};

// The whole of quillmarctl: parses the command line, sends the one request it names to the
// daemon on 127.0.0.1 (`defaultPort` unless --port says otherwise), prints the reply to `out`
// and problems to `err`, and returns the exit status.
int runCtl(int argc, const char* const* argv, std::uint16_t defaultPort, std::ostream& out,
           std::ostream& err);

}  // namespace quillmar::cli
