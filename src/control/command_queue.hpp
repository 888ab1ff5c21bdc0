#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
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

// Requests waiting for their turn on an executor (the serial work executor, or the pool of
// blocking jobs), run there as it takes them, in arrival order, except that those of the peers
// served first (root, and with a control group its members) go before everyone else's: they wait
// for the requests under way alone. A client that has gone leaves its request waiting, so the
// waiting connects are bounded: only the newest one is kept.
class CommandQueue {
 public:
  using Job = std::function<Reply()>;
  using Done = std::function<void(Reply)>;
  // Asked as the job is about to run: false when its connection was closed meanwhile, and the job
  // is then dropped without a reply. Empty: it always runs.
  using Starts = std::function<bool()>;
  // Whose request it is.
  enum class Lane { first, others };

  explicit CommandQueue(asio::any_io_executor work) : work(std::move(work)) {}

  // Queues `job` at the end of its lane; `done` gets its reply on the executor. Joining
  // `replacingItsKind`, it removes the request of that kind already waiting, whose `done` gets
  // REPLACED_CONNECT at once. Once closed, `done` gets HELPER_STOPPING at once.
  void push(Joining joining, Lane lane, Job job, Done done, Starts starts);
  // Refuses every waiting request, and every later one, with HELPER_STOPPING.
  void close();
  // Whether no request waits or runs.
  bool idle() const { return pending == 0; }

 private:
  struct Waiting {
    Joining joining;
    Job job;
    Done done;
    Starts starts;
  };
  void runNext();

  asio::any_io_executor work;
  std::mutex mutex;
  // One runNext is posted for every request added, so the executor runs as many as wait.
  std::deque<Waiting> lanes[2];
  bool closed = false;
  std::atomic<std::size_t> pending{0};  // posted runNext not yet over
};

}  // namespace quillmar
