#pragma once

#include <cstdint>
#include <string>

namespace quillmar {

// What the tunnel is doing, as it reports it.
enum class Phase {
  disconnected,
  connected,
  restarting,  // a connection is wanted, and the engine died and has not been restarted yet
  blocking,    // a connect failed under the kill switch; nothing gets out until the user lifts it
};

// What the tunnel reports of itself.
struct TunnelStatus {
  Phase phase = Phase::disconnected;
  std::int64_t since = 0;  // when the connection was made, in seconds since the epoch
  std::string loc{};       // the location id the connect asked for
  bool killswitch = false;

  bool operator==(const TunnelStatus&) const = default;
};

// The refusals of the tunnel's commands, as the user reads them; quillmarctl compares with these.
inline constexpr char NO_SERVER_LIST[] = "No connection to server list";
inline constexpr char UNKNOWN_LOCATION[] = "Unknown location";
inline constexpr char NO_ACCESS[] = "No access for this device";
inline constexpr char LOCATION_UNAVAILABLE[] = "Location unavailable";
inline constexpr char CONFIG_ERROR[] = "config error";
inline constexpr char ENGINE_NOT_STARTED[] = "VPN engine failed to start";
// Followed by the engine's last line in parentheses, when it left one.
inline constexpr char CONNECT_FAILED[] = "Connect failed";
// A kill-switch change or a connect whose rules did not load.
inline constexpr char KILLSWITCH_NOT_SET[] = "Kill switch could not be set";
// A lockdown whose rules did not load.
inline constexpr char LOCKDOWN_NOT_SET[] = "Lockdown could not be set";
// A tunnel command that the daemon's stop overtook.
inline constexpr char HELPER_STOPPING[] = "Helper stopping";

}  // namespace quillmar
