#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <string_view>

#include "control/access.hpp"
#include "control/command_queue.hpp"
#include "control/peer.hpp"
#include "control/reply.hpp"
#include "control/tunnel_commands.hpp"
#include "core/settings.hpp"

namespace quillmar {

// Turns one request of the control protocol into one reply.
class Dispatcher {
 public:
  using Done = CommandQueue::Done;
  using Starts = CommandQueue::Starts;

  // `work` is the serial executor the tunnel-changing commands run on; `blocking` runs what
  // reads files or waits for a tool, a few at a time, so that no I/O thread waits for them.
  Dispatcher(const Settings& settings, TunnelCommands& tunnel, asio::any_io_executor work,
             asio::any_io_executor blocking);

  // Answers the request line `data` (without its line feed; possibly empty) from `peer` by
  // calling `done` exactly once, unless `starts` says, as the command is about to run, that the
  // connection was closed meanwhile. Refusals and "status" are answered on the calling thread
  // before this returns; "logs" is queued for `blocking`, and "connect", "disconnect" and
  // "killswitch" for `work`; `done` is called there with the reply (see CommandQueue for the
  // order they run in). Never throws.
  void dispatchCommand(std::string_view data, const Peer& peer, Done done, Starts starts = {}) const;
  // Whether `uid` is served before other users when the control port is full.
  bool servedFirst(uid_t uid) const { return access.servedFirst(uid); }
  // The daemon is stopping: the tunnel commands still waiting, and all later ones, are refused.
  void beginStop() { queue.close(); }
  // Whether no job queued for `blocking` is waiting or running.
  bool blockingIdle() const { return blockingQueue.idle(); }

 private:
  const Settings& settings;
  TunnelCommands& tunnel;
  mutable CommandQueue queue;          // on the work executor
  mutable CommandQueue blockingQueue;  // on the blocking pool
  Access access;
};

}  // namespace quillmar
