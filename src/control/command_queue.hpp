#pragma once

#include <asio/any_io_executor.hpp>
#include <deque>
#include <functional>
#include <mutex>

#include "control/reply.hpp"
#include "core/tunnel_status.hpp"

namespace quillmar {

// The refusal of a connect whose place a newer connect took while both waited.
inline constexpr char REPLACED_CONNECT[] = "Replaced by a newer connect";

// How a request joins those waiting for the work executor: at the end, or at the end in place of
// the one of its kind already waiting (a newer connect makes an older one moot).
enum class Joining { behindTheOthers, replacingItsKind };

// The tunnel-changing requests waiting for their turn on the serial work executor, run there one
// at a time in arrival order. A client that has gone leaves its request waiting, so the waiting
// connects are bounded: only the newest one is kept.
class CommandQueue {
 public:
  using Job = std::function<Reply()>;
  using Done = std::function<void(Reply)>;

  explicit CommandQueue(asio::any_io_executor work) : work(std::move(work)) {}

  // Queues `job` at the end; `done` gets its reply on the work executor. Joining
  // `replacingItsKind`, it removes the request of that kind already waiting, whose `done` gets
  // REPLACED_CONNECT at once. Once closed, `done` gets HELPER_STOPPING at once.
  void push(Joining joining, Job job, Done done);
  // Refuses every waiting request, and every later one, with HELPER_STOPPING.
  void close();

 private:
  struct Waiting {
    Joining joining;
    Job job;
    Done done;
  };
  void runNext();

  asio::any_io_executor work;
  std::mutex mutex;
  // One runNext is posted for every request added, so the work executor runs as many as wait.
  std::deque<Waiting> waiting;
  bool closed = false;
};

}  // namespace quillmar
