#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmar {

// The places for control connections, shared out so that no local user can take the port from
// root. Below half of the places nobody is asked who they are: a place is one atomic count. From
// half on the port is crowded, and each new connection's owner is looked up: no user but root is
// given a place while it holds a quarter of them, and when all are taken a peer served first
// (root, and with a control group its members) closes the connection that has waited longest
// among those of the user with the most waiting ones. A connection waits whenever its request is
// not running: while the request is read, while it waits for its turn, and while the reply is
// taken. A user alone, with at most half the places taken before the lookups start and a quarter
// after, can therefore never fill the port. Once the last place is given back after large
// requests, the memory they held is returned to the system.
class Slots : public std::enable_shared_from_this<Slots> {
  struct Holding;

 public:
  // `servedFirst` says whether a user may close another's connection to make room.
  Slots(std::size_t most, std::function<bool(uid_t)> servedFirst);

  // One place, given back when it is destroyed.
  class Slot {
   public:
    Slot(std::shared_ptr<Slots> of, std::unique_ptr<Holding> holding);
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    // The connection's request starts running: it is not closed to make room until it has run.
    // False when its place went to another connection already: the request must not run.
    bool starts();
    // The request has run: the connection waits again, for its reply to be taken, behind its
    // user's other waiting connections.
    void ran();
    // The connection held a buffer of `bytes`, now freed.
    void held(std::size_t bytes) const;

   private:
    std::shared_ptr<Slots> of;
    std::unique_ptr<Holding> holding;  // taken while crowded
  };

  // A place for the accepted connection `fd`, or none. While the port is crowded, `makeClose()`
  // gives the function that closes that connection, on any thread, when its place is given to
  // another; it may be called until the slot is destroyed or its request is in.
  template <typename MakeClose>
  std::optional<Slot> take(int fd, MakeClose makeClose) {
    for (std::size_t n = open.load(); n < crowding;)
      if (open.compare_exchange_weak(n, n + 1)) return Slot(shared_from_this(), nullptr);
    return crowded(fd, makeClose());
  }

 private:
  using Owner = std::optional<uid_t>;  // none: not known
  struct Holding {
    Owner owner;
    std::function<void()> close;
    std::list<Holding*>::iterator waiting;  // while it waits
    bool waits = true;
    bool evicted = false;
  };
  struct Holder {
    std::size_t held = 0;
    std::list<Holding*> waiting;  // oldest first
  };

  std::optional<Slot> crowded(int fd, std::function<void()> close);
  // Takes the place of the longest waiting connection of the user with the most; its closer.
  std::function<void()> evict();
  void release(Holding& h);

  const std::size_t most;
  const std::size_t crowding;  // from this many open places on, owners are looked up
  const std::size_t share;     // the most places one user but root holds while crowded
  const std::function<bool(uid_t)> servedFirst;
  std::atomic<std::size_t> open{0};
  std::atomic<bool> largeFreed{false};
  std::mutex mutex;  // for `holders` and the Holdings in them
  std::map<Owner, Holder> holders;
};

}  // namespace quillmar
