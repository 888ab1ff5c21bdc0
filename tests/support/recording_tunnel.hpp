#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "control/tunnel_commands.hpp"
#include "core/settings.hpp"

namespace quillmar::test {

// The executor a call of the tunnel ran on.
enum class Ran { onCaller, onWork, onBlocking };

// One call of the tunnel: the operation, what it was given, and where it ran. Every member has a
// default, so a call is written with only what it has.
struct TunnelCall {
  std::string op{};
  std::string iid{}, locId{};  // connect; iid also locations
  Opts opts{};                 // connect
  bool on = false;             // setKillswitch, setLockdown
  Ran ran = Ran::onCaller;

  bool operator==(const TunnelCall&) const = default;
};

inline void PrintTo(const TunnelCall& c, std::ostream* os) {
  static const char* const where[] = {"the caller", "work", "blocking"};
  *os << c.op << "(";
  if (c.op == "connect") {
    *os << c.iid << ", " << c.locId << ", {cleanweb " << c.opts.cleanweb << " webblock " << c.opts.webblock
        << " discoverLan " << c.opts.discoverLan << " smallPackets " << c.opts.smallPackets << " killswitch "
        << c.opts.killswitch << " bypass";
    for (const auto& name : c.opts.bypass) *os << " " << name;
    *os << "}";
  }
  if (c.op == "setKillswitch" || c.op == "setLockdown") *os << c.on;
  if (c.op == "locations") *os << c.iid;
  *os << ") on " << where[static_cast<int>(c.ran)];
}

// A tunnel that only records its calls. It answers as a fresh tunnel does, and every connect
// succeeds; `tunInterface` gives `tun`, and `locations` gives `list`.
class RecordingTunnel final : public TunnelCommands {
 public:
  // `where` tells which executor runs the calling thread; without it every call is the caller's.
  explicit RecordingTunnel(std::function<Ran()> where = {}) : where(std::move(where)) {}

  TunnelStatus status() override {
    record({.op = "status"});
    return {};
  }
  Answer<> connect(const std::string& iid, const std::string& locId, const Opts& o) override {
    record({.op = "connect", .iid = iid, .locId = locId, .opts = o});
    return {};
  }
  Answer<std::vector<Location>> locations(const std::string& iid) override {
    record({.op = "locations", .iid = iid});
    return list;
  }
  void disconnect() override { record({.op = "disconnect"}); }
  Answer<bool> setKillswitch(bool on) override {
    record({.op = "setKillswitch", .on = on});
    return on;
  }
  Answer<bool> setLockdown(bool on) override {
    record({.op = "setLockdown", .on = on});
    return on;
  }
  bool lockdown() override {
    record({.op = "lockdown"});
    return false;
  }
  std::optional<std::string> tunInterface() const override {
    record({.op = "tunInterface"});
    std::unique_lock g(mutex);
    changed.wait_for(g, std::chrono::seconds(20), [this] { return !held; });
    return tun;
  }

  std::vector<TunnelCall> calls() const {
    std::lock_guard g(mutex);
    return made;
  }
  // Until `release`, `tunInterface` waits, like an interface listing that takes its time.
  void hold() {
    std::lock_guard g(mutex);
    held = true;
  }
  void release() {
    std::lock_guard g(mutex);
    held = false;
    changed.notify_all();
  }

  std::optional<std::string> tun;                                // set before the calls
  Answer<std::vector<Location>> list = std::vector<Location>{};  // likewise

 private:
  void record(TunnelCall call) const {
    call.ran = where ? where() : Ran::onCaller;
    std::lock_guard g(mutex);
    made.push_back(std::move(call));
  }

  std::function<Ran()> where;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable std::vector<TunnelCall> made;
  bool held = false;
};

}  // namespace quillmar::test
