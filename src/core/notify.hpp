#pragma once

#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace quillmar {

// Sends `state` ("READY=1") to the service manager in one datagram on the local socket `socket`, as
// systemd's notification protocol has it: a path, or "@" and the name of an abstract socket.
Outcome<> notifyServiceManager(const std::string& socket, std::string_view state);

}  // namespace quillmar
