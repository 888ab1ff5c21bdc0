// What the access check adds to a request it guards when the daemon has a control group: the
// lookup of the peer's user id (one round trip to the kernel's socket diagnostics) and, for a
// peer other than root, the membership test in the user and group databases. Without a group,
// and for "status", neither runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "control/access.hpp"
#include "control/peer.hpp"
#include "control/slots.hpp"
#include "core/fd.hpp"

namespace {

using quillmar::Fd;

// An accepted loopback connection and its client end.
struct Connection {
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Fd accepted;

  Connection() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    auto* address = reinterpret_cast<sockaddr*>(&a);
    if (::bind(listener.get(), address, sizeof a) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), address, &length) != 0 ||
        ::connect(client.get(), address, sizeof a) != 0)
      throw std::runtime_error("no loopback connection");
    accepted = Fd(::accept(listener.get(), nullptr, nullptr));
  }
};

void peerUid(benchmark::State& state) {
  const Connection c;
  if (!quillmar::peerUid(c.accepted.get())) state.SkipWithError("the peer is unknown");
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::peerUid(c.accepted.get()));
}
BENCHMARK(peerUid);

// A place for a connection taken and given back: below half the places (one atomic count), and
// at half and above, where the owner is looked up (peerUid) and the place recorded under it.
void slot(benchmark::State& state) {
  const Connection c;
  const auto slots = std::make_shared<quillmar::Slots>(512, [](uid_t) { return false; });
  std::vector<quillmar::Slots::Slot> below;
  for (std::int64_t i = 0; i < state.range(0); ++i) below.push_back(*slots->take(-1, [] { return [] {}; }));
  for (auto _ : state) benchmark::DoNotOptimize(slots->take(c.accepted.get(), [] { return [] {}; }));
}
BENCHMARK(slot)->Arg(0)->Arg(256)->ArgName("open");

// A user in a group by its primary group, as this machine's databases say: nobody in nogroup.
void inControlGroup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::inControlGroup(65534, "nogroup"));
}
BENCHMARK(inControlGroup);

}  // namespace

BENCHMARK_MAIN();
