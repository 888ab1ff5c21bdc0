#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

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

// Stand-ins in `dir` for every system tool: they change nothing, and pgrep finds no process.
Settings::Tools harmlessTools(const std::filesystem::path& dir);

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t freePort();

// What the service sends as "px" for the credentials `plain` ("user:pass"): the bytes XORed with
// the key, in Base64.
std::string scramble(std::string_view plain, const ObfKey& key);

// The environment the engine must get: root's home directory of the platform and the system path.
#if defined(__APPLE__)
inline constexpr const char* ENGINE_ENV[] = {"HOME=/var/root", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
#else
inline constexpr const char* ENGINE_ENV[] = {"HOME=/root", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
#endif

// Whether this test process runs as root inside its own network namespace (support/main.cpp).
bool privateNetwork();

}  // namespace quillmar::test

// Skips the test, with the reason, unless it runs as root in its own network namespace.
#define QUILLMAR_REQUIRE_PRIVATE_NETWORK()                                                     \
  do {                                                                                         \
    if (!::quillmar::test::privateNetwork())                                                   \
      GTEST_SKIP() << "needs root and a network namespace of its own (run the tests as root)"; \
  } while (0)
