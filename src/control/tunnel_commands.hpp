#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/opts.hpp"
#include "core/location.hpp"
#include "core/outcome.hpp"
#include "core/tunnel_status.hpp"

namespace quillmar {

// What the control commands ask of the tunnel, and no more: the dispatcher sees the tunnel only
// through this. `status` and `tunInterface` may be called from any thread, the others only from
// the serial work executor.
class TunnelCommands {
 public:
  virtual TunnelStatus status() = 0;
  virtual Answer<> connect(const std::string& iid, const std::string& locId, const Opts& o) = 0;
  // The server list's locations, as a connect for `iid` would find them now.
  virtual Answer<std::vector<Location>> locations(const std::string& iid) = 0;
  virtual void disconnect() = 0;
  // The kill switch's state once in force.
  virtual Answer<bool> setKillswitch(bool on) = 0;
  // Lockdown's state once in force, and as it is; the latter from any thread.
  virtual Answer<bool> setLockdown(bool on) = 0;
  virtual bool lockdown() = 0;
  virtual std::optional<std::string> tunInterface() const = 0;

 protected:
  ~TunnelCommands() = default;
};

}  // namespace quillmar
