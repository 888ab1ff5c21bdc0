#pragma once

#include "core/settings.hpp"

namespace quillmar {

enum class End {
  stopped,         // SIGTERM, after the disconnect
  listenerFailed,  // the control port could not be opened, or the listener failed later
};

// Starts the daemon and serves until it ends.
End runDaemon(const Settings& settings);

}  // namespace quillmar
