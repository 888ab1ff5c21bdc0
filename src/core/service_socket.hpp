#pragma once

#include "core/settings.hpp"

namespace quillmar {

// Takes the listening socket that the service manager opened for this process, if it did; called
// once, by main, before anything else runs. Whatever the service manager told the process about it
// is removed from the environment, and the descriptor is closed on exec, so no child sees either.
// One backend per system: systemd's socket activation on Linux, launchd's Sockets key on macOS.
HandedSocket takeHandedSocket();

}  // namespace quillmar
