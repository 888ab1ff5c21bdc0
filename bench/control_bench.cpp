// The control port as a client sees it: a status request over a real loopback connection, and
// what idle connections cost the daemon (memory and threads), since any local process may open
// as many as it likes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/dispatcher.hpp"
#include "control/listener.hpp"
#include "control/wire.hpp"
#include "core/fd.hpp"
#include "support/harmless.hpp"
#include "support/recording_tunnel.hpp"
#include "tunnel/tunnel.hpp"

namespace {

using namespace quillmar;

std::filesystem::path madeDirectory() {
  std::string dir = (std::filesystem::temp_directory_path() / "quillmar-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  return dir;
}

Settings benchSettings(const std::filesystem::path& dir) {
  Settings s = test::harmlessSettings(dir);
  std::filesystem::create_directories(s.run);
  return s;
}

// The daemon's control port with its I/O threads, a context each, and work executor, in this
// process.
struct Port {
  static constexpr int IO_THREADS = 4;
  std::filesystem::path dir = madeDirectory();
  Settings settings = benchSettings(dir);
  test::RecordingTunnel tunnel;
  std::array<asio::io_context, IO_THREADS> ios{asio::io_context(1), asio::io_context(1), asio::io_context(1),
                                               asio::io_context(1)};
  asio::io_context work{1};
  Dispatcher dispatcher{settings, tunnel, work.get_executor(), work.get_executor()};
  Listener listener{{&ios[0], &ios[1], &ios[2], &ios[3]},
                    dispatcher,
                    {100'000, std::chrono::minutes(1), std::chrono::minutes(1)},
                    [](const std::string&) {}};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  Port() {
    asio::ip::tcp::acceptor probe(ios[0], {asio::ip::make_address_v4("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
    probe.close();
    if (!listener.listen({asio::ip::make_address_v4("127.0.0.1"), port})) throw std::runtime_error("listen");
    listener.start();
    for (auto& io : ios)
      threads.emplace_back([&io] {
        const auto busy = asio::make_work_guard(io);
        io.run();
      });
  }
  ~Port() {
    for (auto& io : ios) io.stop();
    for (auto& t : threads) t.join();
    std::filesystem::remove_all(dir);
  }
};

Fd connectTo(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// The bytes the allocator has handed out and not had back; what the pages count (RSS) hides
// when freed memory is reused.
double heapInUse() {
#if defined(__GLIBC__)
  return static_cast<double>(::mallinfo2().uordblks);
#else
  return 0;
#endif
}

long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name)) return std::stol(line.substr(std::string_view(name).size()));
  return 0;
}

void BM_StatusRequest(benchmark::State& state) {
  Port p;
  const std::string request = "{\"cmd\":\"status\"}\n";
  for (auto _ : state) {
    const Fd c = connectTo(p.port);
    writeAll(c.get(), request);
    benchmark::DoNotOptimize(readAll(c.get()));
  }
}
BENCHMARK(BM_StatusRequest)->UseRealTime();

// Every I/O thread answers status from the one tunnel: with four asking at once, each request
// should cost about what it costs alone.
struct StatusTunnel {
  std::filesystem::path dir = madeDirectory();
  Settings settings = benchSettings(dir);
  Tunnel tunnel{settings, runTool};
  ~StatusTunnel() { std::filesystem::remove_all(dir); }
};

void BM_TunnelStatus(benchmark::State& state) {
  static StatusTunnel e;
  for (auto _ : state) benchmark::DoNotOptimize(e.tunnel.status());
}
BENCHMARK(BM_TunnelStatus)->Threads(1)->Threads(4)->UseRealTime();

// What a status exchange costs beyond its sockets: the reply built and written as its line.
void BM_StatusLine(benchmark::State& state) {
  static StatusTunnel e;
  for (auto _ : state) benchmark::DoNotOptimize(wireLine(statusReply(e.tunnel.status())));
}
BENCHMARK(BM_StatusLine);

// Each idle connection holds a socket and the bytes it sent; the threads stay the I/O pool's.
void BM_IdleConnections(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Port p;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long rssBefore = statusField("VmRSS:"), threadsBefore = statusField("Threads:");
    std::vector<Fd> idle;
    idle.reserve(count);
    const double heapBefore = heapInUse();
    for (std::size_t i = 0; i < count; ++i) {
      idle.push_back(connectTo(p.port));
      writeAll(idle.back().get(), "{\"cmd\":");  // a request that never ends
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.counters["daemon_heap_bytes_per_connection"] =
        (heapInUse() - heapBefore) / static_cast<double>(count);
    state.counters["daemon_bytes_per_connection"] =
        static_cast<double>(statusField("VmRSS:") - rssBefore) * 1024 / static_cast<double>(count);
    state.counters["threads_added"] = static_cast<double>(statusField("Threads:") - threadsBefore);
  }
}
BENCHMARK(BM_IdleConnections)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
