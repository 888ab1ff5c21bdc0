#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"

namespace quillmar::test {

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, std::string_view content, int mode = 0644);
// An executable shell script.
void writeScript(const std::filesystem::path& p, std::string_view body);

// Polls `done` every 50 ms for at most `limit`; whether it came true.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t freePort();

// While it lives, the sockets this thread makes or accepts are `owner`'s as far as the kernel
// tells, as if that user had made them: the thread's file-system uid is `owner`.
class SocketsOf {
 public:
  explicit SocketsOf(uid_t owner);
  ~SocketsOf();
  SocketsOf(const SocketsOf&) = delete;
  SocketsOf& operator=(const SocketsOf&) = delete;

 private:
  uid_t before;
};

// An IPv4 TCP socket owned by `owner`.
Fd socketOf(uid_t owner);

inline constexpr uid_t NOBODY = 65534;

// A listener on a free port of 127.0.0.1 run by `owner`; with `deferAccept` it holds connections
// half open until their first byte arrives.
struct Listening {
  explicit Listening(uid_t owner, bool deferAccept = false);
  // A connection becomes the socket of whoever accepts it: here `owner`.
  Fd accept() const;

  uid_t owner;
  Fd fd;
  std::uint16_t port = 0;
};

// A connection to `port` on 127.0.0.1 from a socket owned by `owner`.
Fd connectAs(uid_t owner, std::uint16_t port);
// The same from an IPv6 socket, through the IPv4-mapped address ::ffff:127.0.0.1.
Fd connectMappedAs(uid_t owner, std::uint16_t port);
// Sends `request` on `connection` only as it closes it, leaving the socket to the kernel alone for
// a minute after the close (FIN-WAIT-2): the other end reads the request from an orphan.
void sendAsOrphan(Fd connection, std::string_view request);

// What the service sends as "px" for the credentials `plain` ("user:pass"): the bytes XORed with
// the key, in Base64.
std::string scramble(std::string_view plain, const ObfKey& key);

// The environment the engine must get: root's home directory of the platform and the system path.
#if defined(__APPLE__)
inline constexpr const char* ENGINE_ENV[] = {"HOME=/var/root", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
#else
inline constexpr const char* ENGINE_ENV[] = {"HOME=/root", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
#endif

// The child that `launch` started; throws, with the reason, when it could not be started.
std::unique_ptr<Child> launched(const SpawnSpec& launch);

// Whether this test process runs as root inside its own network namespace (support/main.cpp).
bool privateNetwork();
// Whether it runs as root inside its own mount namespace, whose mounts reach no other.
bool privateMounts();

}  // namespace quillmar::test

// Skips the test, with the reason, unless it runs as root in its own network namespace.
#define QUILLMAR_REQUIRE_PRIVATE_NETWORK()                                                     \
  do {                                                                                         \
    if (!::quillmar::test::privateNetwork())                                                   \
      GTEST_SKIP() << "needs root and a network namespace of its own (run the tests as root)"; \
  } while (0)
