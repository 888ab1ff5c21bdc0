// The owner of a connection's other end from the kernel's socket diagnostics (sock_diag(7)): one
// exact lookup of the connection's four-tuple, answered in the same network namespace.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "control/peer.hpp"
#include "core/fd.hpp"

namespace quillmar {
namespace {

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 diag;
};

// The socket that owns the other end has the remote address as its source.
Request lookupOf(const Ends& ends) {
  Request r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.diag.sdiag_family = AF_INET;
  r.diag.sdiag_protocol = IPPROTO_TCP;
  r.diag.idiag_states = ~0U;
  r.diag.id.idiag_sport = ends.remote.sin_port;
  r.diag.id.idiag_dport = ends.local.sin_port;
  r.diag.id.idiag_src[0] = ends.remote.sin_addr.s_addr;
  r.diag.id.idiag_dst[0] = ends.local.sin_addr.s_addr;
  r.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// The IPv4 address at `words` as the diagnostics give it for a socket of `family`: an IPv6 socket
// that reached an IPv4 address holds it mapped (::ffff:a.b.c.d) in its last word.
std::optional<std::uint32_t> ipv4Of(std::uint8_t family, const std::uint32_t (&words)[4]) {
  if (family == AF_INET) return words[0];
  if (family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff)) return words[3];
  return std::nullopt;
}

// The IPv4 lookup finds an IPv6 socket connected to a mapped address too, and reports it in its
// own family.
bool sameConnection(const inet_diag_msg& found, const inet_diag_sockid& asked) {
  const std::optional<std::uint32_t> src = ipv4Of(found.idiag_family, found.id.idiag_src);
  const std::optional<std::uint32_t> dst = ipv4Of(found.idiag_family, found.id.idiag_dst);
  return found.id.idiag_sport == asked.idiag_sport && found.id.idiag_dport == asked.idiag_dport &&
         src == asked.idiag_src[0] && dst == asked.idiag_dst[0];
}

// Only a whole socket of a synchronised connection that a process holds reports its owner. The
// kernel keeps a half-open connection and one in its time-wait in small stand-ins that report uid
// 0 whoever made them, and with no connection for the four-tuple it answers with a listener on its
// source. A socket no process holds (inode 0) is either not yet accepted or orphaned by its close;
// kernels before the socket kept its own uid report root for both.
bool ownerKnown(const inet_diag_msg& m) {
  constexpr unsigned TIME_WAIT_TIMER = 3;  // marks the time-wait stand-in, also in FIN_WAIT2
  if (m.idiag_timer == TIME_WAIT_TIMER || m.idiag_inode == 0) return false;
  switch (m.idiag_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<uid_t> ownerOf(const Ends& ends) {
  const Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  const Request request = lookupOf(ends);
  if (::send(diag.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
    return std::nullopt;
  // The kernel answers while it handles the send, so the reply is there already: never wait.
  alignas(nlmsghdr) char reply[NLMSG_SPACE(sizeof(inet_diag_msg)) + 512];
  ssize_t n;
  while ((n = ::recv(diag.get(), reply, sizeof reply, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (n < 0 || !NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;  // an error reply: no such socket
  inet_diag_msg found;
  std::memcpy(&found, NLMSG_DATA(header), sizeof found);
  if (!sameConnection(found, request.diag.id) || !ownerKnown(found)) return std::nullopt;
  return found.idiag_uid;
}

}  // namespace quillmar
