// Placeholder until the daemon's start-up and control channel land.
#include "core/daemon.hpp"

namespace quillmar {

End runDaemon(const Settings&) { return End::listenerFailed; }

}  // namespace quillmar
