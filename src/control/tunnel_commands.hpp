#pragma once

#include <optional>
#include <string>

#include "config/opts.hpp"
#include "core/reply.hpp"

namespace quillmar {

// What the control commands ask of the engine, and no more: the dispatcher sees the engine only
// through this. `status` and `tunInterface` may be called from any thread, the others only from
// the serial work executor.
class TunnelCommands {
 public:
  virtual Reply status() = 0;
  virtual Reply connect(const std::string& iid, const std::string& locId, const Opts& o) = 0;
  virtual Reply disconnect() = 0;
  virtual Reply setKillswitch(bool on) = 0;
  virtual std::optional<std::string> tunInterface() const = 0;

 protected:
  ~TunnelCommands() = default;
};

}  // namespace quillmar
