#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "support/support.hpp"

namespace quillmar::test {

// What the fixture answers to every request from the moment it is set.
struct HttpsReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};    // before anything is sent
  bool close = false;                    // end the connection without any reply
  std::chrono::milliseconds trickle{0};  // when set, the body goes a byte at a time, this far apart
};

// The connection a request came on.
struct HttpsConnection {
  std::uint16_t clientPort = 0;
  bool resumed = false;  // its TLS session was resumed from an earlier connection
  bool operator==(const HttpsConnection&) const = default;
};

// The name the fixture's certificate carries besides its address; no resolver knows it.
inline constexpr char kHttpsFixtureName[] = "servers.invalid";

// A real HTTPS server on a free 127.0.0.1 port with a certificate of its own, made for the
// test's lifetime. Only a client that trusts caFile() can talk to it.
class HttpsFixture {
 public:
  HttpsFixture();  // throws when the certificate or the server cannot be set up
  // On `address` in the named network namespace `netns` instead.
  HttpsFixture(const std::string& netns, const std::string& address);
  ~HttpsFixture();
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  const std::string& caFile() const { return caFile_; }
  std::uint16_t port() const { return port_; }
  // "https://ADDRESS:PORT" + path
  std::string url(const std::string& path = "/api/servers") const;
  // The same on the certificate's name, kHttpsFixtureName.
  std::string namedUrl(const std::string& path = "/api/servers") const;

  void setReply(const HttpsReply& reply);
  // The request targets (path and query) received so far, in order.
  std::vector<std::string> requests() const;
  // The connection of every request so far, in order.
  std::vector<HttpsConnection> connections() const;

 private:
  TempDir dir_;
  std::string address_;
  std::string caFile_;
  std::unique_ptr<Child> server_;
  std::uint16_t port_ = 0;
};

}  // namespace quillmar::test
