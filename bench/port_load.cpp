// The load generator of scripts/bench: clients of the control protocol on 127.0.0.1, each a
// thread with blocking sockets. Every wait is bounded by a receive limit of five seconds.
//
//   port_load rate PORT CLIENTS SECONDS [REQUEST]
//                                              connect, request (status by default), reply, close,
//                                              as fast as they can: "rate=EXCHANGES/s p50=US p99=US"
//   port_load during PORT SECONDS REQUEST      one client asks REQUEST and holds on to the reply;
//                                              meanwhile one client asks status: "p50=US p99=US n=N"
//   port_load burst PORT COUNT REQUEST         COUNT clients ask REQUEST at once and wait for
//                                              every reply: "replies=N bytes=B ms=MS"
//   port_load crowded PORT HELD CLIENTS SECONDS PID
//                                              HELD idle connections open while CLIENTS do status
//                                              exchanges for SECONDS, and the CPU time the process
//                                              PID spends on each: "held=N rate=... cpu_us=US"
//   port_load idle PORT COUNT PID [BYTES]      COUNT connections that send BYTES (7 by default)
//                                              and never end their request, and what the process
//                                              PID spends on those it keeps open, and keeps once
//                                              they are closed
//   port_load flood PORT USERS HELD SECONDS REQUEST [BUSY]
//                                              USERS users (uids 60001 on), each keeping HELD
//                                              connections open that sent REQUEST and never read
//                                              (a small receive buffer), opening another for each
//                                              one closed; a user more loops BUSY when given; root
//                                              meanwhile asks status for SECONDS: "asked=N
//                                              answered=N percent=P p50=US p99=US closed=N"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string STATUS = "{\"cmd\":\"status\"}\n";

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One whole exchange; the reply, empty when it failed.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  std::string reply;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
      reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

double percentile(std::vector<double>& us, double p) {
  if (us.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(us.size() - 1));
  std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(at), us.end());
  return us[at];
}

// Exchanges of `request` by `clients` threads until `stop`; the latency of each in microseconds.
std::vector<double> load(std::uint16_t port, int clients, const std::string& request,
                         const std::atomic<bool>& stop, long& failed) {
  std::vector<std::vector<double>> each(static_cast<std::size_t>(clients));
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (auto& mine : each)
    threads.emplace_back([&, &mine = mine] {
      while (!stop) {
        const auto begin = Clock::now();
        if (exchange(port, request).empty()) ++failures;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& mine : each) all.insert(all.end(), mine.begin(), mine.end());
  failed = failures;
  return all;
}

// Exchanges of `request` by `clients` threads for `seconds`.
std::vector<double> timedLoad(std::uint16_t port, int clients, double seconds, const std::string& request,
                              long& failed) {
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  });
  auto us = load(port, clients, request, stop, failed);
  timer.join();
  return us;
}

int rate(std::uint16_t port, int clients, double seconds, const std::string& request) {
  long failed = 0;
  auto us = timedLoad(port, clients, seconds, request, failed);
  std::printf("rate=%.0f p50=%.1f p99=%.1f failed=%ld\n", static_cast<double>(us.size()) / seconds,
              percentile(us, 0.5), percentile(us, 0.99), failed);
  return 0;
}

int during(std::uint16_t port, double seconds, const std::string& request) {
  std::atomic<bool> stop{false};
  const auto begin = Clock::now();
  std::thread held([&] {
    exchange(port, request + "\n");
    stop = true;
  });
  std::thread timer([&] {
    while (!stop && Clock::now() - begin < std::chrono::duration<double>(seconds))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  long failed = 0;
  auto us = load(port, 1, STATUS, stop, failed);
  held.join();
  timer.join();
  std::printf("p50=%.1f p99=%.1f n=%zu held_ms=%.0f failed=%ld\n", percentile(us, 0.5), percentile(us, 0.99),
              us.size(), std::chrono::duration<double, std::milli>(Clock::now() - begin).count(), failed);
  return 0;
}

int burst(std::uint16_t port, int count, const std::string& request) {
  std::atomic<long> replies{0}, bytes{0};
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      const std::string reply = exchange(port, request + "\n");
      if (!reply.empty()) ++replies;
      bytes += static_cast<long>(reply.size());
    });
  for (auto& t : threads) t.join();
  std::printf("replies=%ld bytes=%ld ms=%.1f\n", replies.load(), bytes.load(),
              std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  return 0;
}

// Private_Clean + Private_Dirty in KiB: the memory the process holds alone.
long privateKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long total = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      total += std::stol(line.substr(line.find(':') + 1));
  return total;
}

long threadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return 0;
}

// User and system time in clock ticks.
long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

int idle(std::uint16_t port, int count, int pid, std::size_t bytes) {
  const long memBefore = privateKiB(pid), threadsBefore = threadsOf(pid);
  const std::string sent = "{\"cmd\":" + std::string(bytes > 7 ? bytes - 7 : 0, ' ');
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) break;
    if (::write(fd, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Those beyond the daemon's places were closed as they came.
  std::size_t open = 0;
  for (const int fd : fds) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) ++open;
  }
  const long ticks = cpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu =
      100.0 * static_cast<double>(cpuTicks(pid) - ticks) / static_cast<double>(2 * ::sysconf(_SC_CLK_TCK));
  const long mem = privateKiB(pid) - memBefore;
  const long threadsAdded = threadsOf(pid) - threadsBefore;
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf(
      "open=%zu kib_per_connection=%.2f kib_held=%ld kib_kept_after_close=%ld threads_added=%ld "
      "idle_cpu_percent=%.1f\n",
      open, open == 0 ? 0.0 : static_cast<double>(mem) / static_cast<double>(open), mem,
      privateKiB(pid) - memBefore, threadsAdded, cpu);
  return 0;
}

// Status exchanges while `held` idle connections are open, and what the process `pid` spends on
// each exchange.
int crowded(std::uint16_t port, int held, int clients, double seconds, int pid) {
  std::vector<int> fds;
  for (int i = 0; i < held; ++i) {
    const int fd = connectTo(port);
    if (fd < 0 || ::write(fd, "{\"cmd\":", 7) != 7) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long ticks = cpuTicks(pid);
  long failed = 0;
  auto us = timedLoad(port, clients, seconds, STATUS, failed);
  const double cpuUs =
      1e6 * static_cast<double>(cpuTicks(pid) - ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int fd : fds) ::close(fd);
  std::printf("held=%zu rate=%.0f p50=%.1f p99=%.1f cpu_us=%.1f failed=%ld\n", fds.size(),
              static_cast<double>(us.size()) / seconds, percentile(us, 0.5), percentile(us, 0.99),
              us.empty() ? 0.0 : cpuUs / static_cast<double>(us.size()), failed);
  return 0;
}

// A connection that sent `request` and is never read from; -1 when it could not be made.
int heldConnection(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// As user `uid`, keeps `held` connections of `request` open until killed; the ones the daemon
// closes are made again. Counts the closed ones in `closed`.
[[noreturn]] void holdAsUser(uid_t uid, std::uint16_t port, int held, const std::string& request,
                             std::atomic<long>* closed) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
  std::vector<pollfd> fds;
  for (;;) {
    while (static_cast<int>(fds.size()) < held) {
      const int fd = heldConnection(port, request);
      if (fd < 0) break;
      fds.push_back({fd, POLLRDHUP, 0});
    }
    ::poll(fds.data(), fds.size(), 20);
    for (auto& p : fds)
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        ::close(p.fd);
        p.fd = -1;
        ++*closed;
      }
    std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
  }
}

[[noreturn]] void loopAsUser(uid_t uid, std::uint16_t port, const std::string& request) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
  for (;;) exchange(port, request);
}

int flood(std::uint16_t port, int users, int held, double seconds, const std::string& request,
          const std::string& busy) {
  auto* closed = static_cast<std::atomic<long>*>(
      ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (closed) std::atomic<long>(0);
  std::vector<pid_t> children;
  for (int u = 0; u < users + (busy.empty() ? 0 : 1); ++u) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto uid = static_cast<uid_t>(60001 + u);
      if (u == users) loopAsUser(uid, port, busy);
      holdAsUser(uid, port, held, request, closed);
    }
    children.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the floods built up
  const long closedBefore = *closed;
  std::vector<double> us;
  long answered = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const auto begin = Clock::now();
    const std::string reply = exchange(port, STATUS);
    if (reply.find("\"connected\"") != std::string::npos) ++answered;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  const long closedDuring = *closed - closedBefore;
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  const std::size_t asked = us.size();
  std::printf("asked=%zu answered=%ld percent=%.1f p50=%.1f p99=%.1f closed=%ld\n", asked, answered,
              asked ? 100.0 * static_cast<double>(answered) / static_cast<double>(asked) : 0.0,
              percentile(us, 0.5), percentile(us, 0.99), closedDuring);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if ((a.size() == 4 || a.size() == 5) && a[0] == "rate")
    return rate(std::stoi(a[1]), std::stoi(a[2]), std::stod(a[3]), a.size() == 5 ? a[4] + "\n" : STATUS);
  if (a.size() == 4 && a[0] == "during") return during(std::stoi(a[1]), std::stod(a[2]), a[3]);
  if (a.size() == 4 && a[0] == "burst") return burst(std::stoi(a[1]), std::stoi(a[2]), a[3]);
  if (a.size() == 6 && a[0] == "crowded")
    return crowded(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), std::stod(a[4]), std::stoi(a[5]));
  if ((a.size() == 4 || a.size() == 5) && a[0] == "idle")
    return idle(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), a.size() == 5 ? std::stoul(a[4]) : 7);
  if ((a.size() == 6 || a.size() == 7) && a[0] == "flood")
    return flood(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), std::stod(a[4]), a[5] + "\n",
                 a.size() == 7 ? a[6] + "\n" : "");
  std::fprintf(stderr, "usage: see the head of bench/port_load.cpp\n");
  return 2;
}
