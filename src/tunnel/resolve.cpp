#include "tunnel/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/host.hpp"

namespace quillmar {
namespace {

constexpr std::chrono::seconds RESOLVE_LIMIT{5};
// How often a resolution that takes its time looks whether the daemon is stopping.
constexpr std::chrono::milliseconds STOP_CHECK{100};

// The first IPv4 address of the name `host`.
Outcome<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return Failure{host + " has no IPv4 address"};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

// What `resolve` gives within `limit`; a failure when it takes longer or `stopping` is set
// meanwhile. A resolution that outlasts the wait is left to finish on its own thread, which alone
// keeps what it still needs.
Outcome<std::string> resolveWithin(const std::string& host, std::chrono::milliseconds limit,
                                   const std::atomic<bool>& stopping) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Outcome<std::string>> address;
  };
  const auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    Outcome<std::string> address = resolve(host);
    const std::lock_guard g(lookup->mutex);
    lookup->address = std::move(address);
    lookup->done.notify_all();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock g(lookup->mutex);
  while (!lookup->done.wait_for(g, STOP_CHECK, [&] { return lookup->address.has_value(); }))
    if (stopping || std::chrono::steady_clock::now() >= deadline)
      return Failure{host + " was not resolved within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s"};
  return *lookup->address;
}

}  // namespace

Outcome<std::string> resolveIpv4(const std::string& host, const std::atomic<bool>& stopping) {
  if (dottedQuad(host)) return host;
  if (!dnsName(host))  // its bytes stay out of the log
    return Failure{"the proxy host is neither an IPv4 address nor a host name"};
  return resolveWithin(host, RESOLVE_LIMIT, stopping);
}

}  // namespace quillmar
