#pragma once

#include "core/settings.hpp"

namespace quillmar {

enum class End {
  stopped,         // SIGTERM, after the disconnect
  rulesLeft,       // SIGTERM, after a disconnect that could not remove the firewall rules
  restarted,       // SIGUSR2, the engine stopped, the rules and the kept state left for the next start
  listenerFailed,  // the control port could not be opened, or the listener failed later
};

// The process's exit status for `end`.
inline int exitStatus(End end) { return end == End::stopped || end == End::restarted ? 0 : 1; }

// Starts the daemon and serves until it ends. A stop does not wait for a "logs" request whose
// tool has not ended: the process then exits at once, with exitStatus(End::stopped).
End runDaemon(const Settings& settings);

}  // namespace quillmar
