#pragma once

#include <cstdint>
#include <string>

namespace quillmar {

// What the tunnel is doing, named once so that no reader works it out from flags.
enum class Phase {
  disconnected,
  connected,
  restarting,  // a connection is wanted, and the engine died and has not been restarted yet
  blocked,     // a connect failed under the kill switch; nothing gets out until the user lifts it
};

// What the tunnel reports of itself.
struct TunnelStatus {
  Phase phase = Phase::disconnected;
  std::int64_t since = 0;  // when the connection was made, in seconds since the epoch
  std::string loc{};       // the location id the connect asked for
  bool killswitch = false;

  bool operator==(const TunnelStatus&) const = default;
};

// The refusal of a tunnel command that the daemon's stop overtook.
inline constexpr char HELPER_STOPPING[] = "Helper stopping";

}  // namespace quillmar
