#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace quillmar {

// Waits until the child `pid` (not yet reaped) has exited, or `limit` has passed: whether it
// exited, noticed as it happens; none when the system cannot watch it. It is not reaped here.
// One backend per platform: a pidfd on Linux, kqueue's process filter on macOS.
std::optional<bool> exitsWithin(pid_t pid, std::chrono::milliseconds limit);

}  // namespace quillmar
