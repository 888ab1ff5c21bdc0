#include "support/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmar::test {

TempDir::TempDir() {
  // mkdtemp writes the name it chose over the six X's, so it needs this writable buffer and tmpl
  // holds the real path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failure instead of throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, std::string_view content, int mode) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on file before
  // chmod, which sets the exact mode whatever the umask. Truncating keeps the same inode, so a
  // bind mount of the file shows the new content.
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

void writeScript(const std::filesystem::path& p, std::string_view body) {
  writeFile(p, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte keeps 0x80 and above from being sign-extended over the whole
    // group.
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    // A group of n bytes gives n + 1 characters and padding for the rest: the single byte "M"
    // (0x4D) gives "TQ==".
    const std::size_t chars = std::min<std::size_t>(bytes.size() - i, 3) + 1;
    for (std::size_t j = 0; j < 4; ++j) out += j < chars ? alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
  }
  return out;
}

}  // namespace

std::string scramble(std::string_view plain, const ObfKey& key) {
  std::string bytes(plain);
  // The key repeats over the text: with 12 key bytes, byte 12 meets key[0] again.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  return base64(bytes);
}

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so bind lets the kernel choose one and getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// setfsuid returns the previous uid, which is what the destructor restores.
SocketsOf::SocketsOf(uid_t owner) : before(static_cast<uid_t>(::setfsuid(owner))) {}
SocketsOf::~SocketsOf() { ::setfsuid(before); }

Fd socketOf(uid_t owner) {
  const SocketsOf of(owner);
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw std::runtime_error("no socket");
  return s;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Listening::Listening(uid_t o, bool deferAccept) : owner(o), fd(socketOf(o)) {
  sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  const int seconds = 5;
  if ((deferAccept && ::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
    throw std::runtime_error("cannot listen");
  port = ntohs(a.sin_port);
}

Fd Listening::accept() const {
  const SocketsOf of(owner);
  // A failed accept4 does not throw here; the caller gets an Fd made from -1.
  return Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

Fd connectAs(uid_t owner, std::uint16_t port) {
  Fd s = socketOf(owner);
  const sockaddr_in a = loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect");
  return s;
}

Fd connectMappedAs(uid_t owner, std::uint16_t port) {
  const SocketsOf of(owner);
  Fd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (!s || ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr) != 1 ||
      ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect through the mapped address");
  return s;
}

void sendAsOrphan(Fd connection, std::string_view request) {
  // Longer than the kernel's time-wait, so the closed socket stays whole rather than a stand-in;
  // corked, the request waits for the close (which must come within 200 ms).
  const int lingering = 120;
  const int one = 1;
  if (::setsockopt(connection.get(), IPPROTO_TCP, TCP_LINGER2, &lingering, sizeof lingering) != 0 ||
      ::setsockopt(connection.get(), IPPROTO_TCP, TCP_CORK, &one, sizeof one) != 0 ||
      ::send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()))
    throw std::runtime_error("cannot send the orphan's request");
  // The close ends the corking, so it is what sends the request.
  connection.reset();
}

std::unique_ptr<Child> launched(const SpawnSpec& launch) {
  Outcome<std::unique_ptr<Child>> child = Child::spawn(launch);
  if (!child) throw std::runtime_error("cannot start " + child.error());
  return std::move(*child);
}

}  // namespace quillmar::test
