#include "control/command_queue.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <optional>
#include <utility>

namespace quillmar {

void CommandQueue::push(Joining joining, Lane lane, Job job, Done done, Starts starts) {
  Done replaced;
  {
    std::unique_lock g(mutex);
    if (closed) {
      g.unlock();
      return done(refusal(HELPER_STOPPING));
    }
    if (joining == Joining::replacingItsKind) {
      for (auto& waiting : lanes) {
        const auto older = std::find_if(waiting.begin(), waiting.end(),
                                        [](const auto& w) { return w.joining == Joining::replacingItsKind; });
        if (older == waiting.end()) continue;
        replaced = std::move(older->done);
        waiting.erase(older);
      }
    }
    lanes[static_cast<int>(lane)].push_back({joining, std::move(job), std::move(done), std::move(starts)});
    if (!replaced) ++pending;
  }
  if (replaced) return replaced(refusal(REPLACED_CONNECT));  // as many wait as before
  asio::post(work, [this] { runNext(); });
}

void CommandQueue::close() {
  std::deque<Waiting> refused;
  {
    std::lock_guard g(mutex);
    closed = true;
    for (auto& waiting : lanes)
      for (auto& w : waiting) refused.push_back(std::move(w));
    for (auto& waiting : lanes) waiting.clear();
  }
  for (auto& w : refused) w.done(refusal(HELPER_STOPPING));
}

void CommandQueue::runNext() {
  std::optional<Waiting> next;
  {
    std::lock_guard g(mutex);
    for (auto& waiting : lanes) {
      if (waiting.empty()) continue;
      next = std::move(waiting.front());
      waiting.pop_front();
      break;
    }
  }
  // Without one, it was refused by close.
  if (next && (!next->starts || next->starts())) next->done(next->job());
  --pending;
}

}  // namespace quillmar
