/*
 * Keeps the waiting requests in a deque and has the executor take one from the front per posted
 * run. Callbacks and jobs are called with the mutex released, so they may use the queue again
 * without deadlock.
 */
#include "control/command_queue.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <optional>
#include <utility>

namespace quillmar {

void CommandQueue::push(Joining joining, Job job, Done done) {
  Done replaced;
  {
    std::unique_lock g(mutex);
    if (closed) {
      g.unlock();
      return done(refusal(HELPER_STOPPING));
    }
    if (joining == Joining::replacingItsKind) {
      const auto older = std::find_if(waiting.begin(), waiting.end(),
                                      [](const auto& w) { return w.joining == Joining::replacingItsKind; });
      if (older != waiting.end()) {
        replaced = std::move(older->done);
        waiting.erase(older);
      }
    }
    waiting.push_back({joining, std::move(job), std::move(done)});
  }
  // The replaced request's posted run now serves the new one: with connect A and disconnect B
  // waiting, connect C leaves B, C and two runs.
  if (replaced) return replaced(refusal(REPLACED_CONNECT));  // as many wait as before
  asio::post(work, [this] { runNext(); });
}

void CommandQueue::close() {
  std::deque<Waiting> refused;
  {
    std::lock_guard g(mutex);
    closed = true;
    refused.swap(waiting);
  }
  for (auto& w : refused) w.done(refusal(HELPER_STOPPING));
}

void CommandQueue::runNext() {
  std::optional<Waiting> next;
  {
    std::lock_guard g(mutex);
    if (waiting.empty()) return;  // refused by close
    next = std::move(waiting.front());
    waiting.pop_front();
  }
  // Already off the queue, this request can no longer be replaced or refused by close.
  next->done(next->job());
}

}  // namespace quillmar
