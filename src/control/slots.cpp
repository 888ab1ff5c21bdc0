#include "control/slots.hpp"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "control/peer.hpp"

namespace quillmar {
namespace {

// A buffer this large is a request beyond the usual; its memory is worth returning.
constexpr std::size_t LARGE_BUFFER = 16 * 1024;

// glibc keeps freed memory for the next allocation; macOS's allocator returns its large regions
// by itself.
void returnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

Slots::Slots(std::size_t most, std::function<bool(uid_t)> first)
    : most(most),
      crowding(most / 2),
      share(std::max<std::size_t>(most / 4, 1)),
      servedFirst(std::move(first)) {}

Slots::Slot::Slot(std::shared_ptr<Slots> s, std::unique_ptr<Holding> h)
    : of(std::move(s)), holding(std::move(h)) {}

Slots::Slot::~Slot() {
  if (!of) return;
  if (holding) {
    std::lock_guard lock(of->mutex);
    if (holding->evicted) return;  // its place went to the connection that evicted it
    of->release(*holding);
  }
  if (of->open.fetch_sub(1) == 1 && of->largeFreed.exchange(false)) returnFreeMemory();
}

bool Slots::Slot::starts() {
  if (!holding) return true;
  std::lock_guard lock(of->mutex);
  if (holding->evicted) return false;
  if (holding->waits) of->holders[holding->owner].waiting.erase(holding->waiting);
  holding->waits = false;
  return true;
}

void Slots::Slot::ran() {
  if (!holding) return;
  std::lock_guard lock(of->mutex);
  if (holding->evicted || holding->waits) return;
  auto& waiting = of->holders[holding->owner].waiting;
  holding->waiting = waiting.insert(waiting.end(), holding.get());
  holding->waits = true;
}

void Slots::Slot::held(std::size_t bytes) const {
  if (bytes >= LARGE_BUFFER) of->largeFreed = true;
}

std::optional<Slots::Slot> Slots::crowded(int fd, std::function<void()> close) {
  const Owner owner = peerUid(fd);
  // The user and group databases are asked only when a place has to be made.
  const bool first = owner && (*owner == 0 || (open.load() >= most && servedFirst(*owner)));
  std::function<void()> evicted;
  std::optional<Slot> slot;
  {
    std::lock_guard lock(mutex);
    const auto found = holders.find(owner);
    if (owner != 0 && found != holders.end() && found->second.held >= share) return std::nullopt;
    std::size_t n = open.load();
    while (n < most && !open.compare_exchange_weak(n, n + 1)) {
    }
    if (n >= most && !(first && (evicted = evict()))) return std::nullopt;
    Holder& holder = holders[owner];
    auto holding = std::make_unique<Holding>(Holding{owner, std::move(close), {}});
    holding->waiting = holder.waiting.insert(holder.waiting.end(), holding.get());
    ++holder.held;
    slot.emplace(shared_from_this(), std::move(holding));
  }
  if (evicted) evicted();
  return slot;
}

std::function<void()> Slots::evict() {
  auto most = holders.end();
  for (auto h = holders.begin(); h != holders.end(); ++h)
    if (h->first != 0 && !h->second.waiting.empty() &&
        (most == holders.end() || h->second.waiting.size() > most->second.waiting.size()))
      most = h;
  if (most == holders.end()) return {};
  Holding& victim = *most->second.waiting.front();
  release(victim);
  victim.evicted = true;
  return victim.close;
}

void Slots::release(Holding& h) {
  const auto holder = holders.find(h.owner);
  if (h.waits) holder->second.waiting.erase(h.waiting);
  h.waits = false;
  if (--holder->second.held == 0) holders.erase(holder);
}

}  // namespace quillmar
