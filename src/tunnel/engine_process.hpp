#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/outcome.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"
#include "core/tool.hpp"

namespace quillmar {

// The engine process: written its configuration, started, waited for until its tun is up, and
// stopped. At most one runs; only the serial work executor starts or stops it.
class EngineProcess {
 public:
  // Once `stopping` is set, a start under way ends early and leaves its engine for `stop`;
  // `tunUp` tells whether the engine's tun is there.
  EngineProcess(const Settings& settings, const std::atomic<bool>& stopping, std::function<bool()> tunUp);

  // `writeConfig`, then `launch`.
  Answer<> start(const std::string& config);
  // Puts `config` in place for the next launch; the running engine read its own when it started.
  Answer<> writeConfig(const std::string& config);
  // Stops the running engine and starts one with the configuration written last.
  Answer<> launch();
  void stop();
  // What one look at the engine finds: whether it runs, and if it does not, how the one started
  // last ended (empty when none is kept: it was stopped, or never started).
  struct Look {
    bool running;
    std::string ending;
  };
  Look look() const;

 private:
  friend struct TunnelProbe;  // tests reach the child through it

  const Settings& settings;
  const std::atomic<bool>& stopping;
  const std::function<bool()> tunUp;
  mutable std::mutex lock;  // guards `proc`, which tests read from their own thread
  std::shared_ptr<Child> proc;
};

// Ends every engine an earlier run of the daemon left behind, and waits until they are gone; once
// `stopping` is set it waits no longer and kills those still there.
void endStaleEngines(const Settings& settings, const ToolRunner& run, const std::atomic<bool>& stopping);

}  // namespace quillmar
