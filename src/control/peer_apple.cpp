// The owner of a connection's other end from libproc: the process that holds a TCP socket whose
// local end is the connection's remote end and the other way round, and that process's user id.
// Only root may look into other users' processes; anyone else sees its own user's only.
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "control/peer.hpp"

namespace quillmar {
namespace {

// The headers of macOS 11 to 13 lay these records out alike on both architectures. The fields read
// here are pinned where the kernel writes them, so that headers that moved one fail the build
// rather than misread a record.
static_assert(sizeof(proc_fdinfo) == 8);
static_assert(offsetof(in_sockinfo, insi_fport) == 0 && offsetof(in_sockinfo, insi_lport) == 4);
static_assert(offsetof(in_sockinfo, insi_vflag) == 24);
static_assert(offsetof(in_sockinfo, insi_faddr) == 32 && offsetof(in_sockinfo, insi_laddr) == 48);
static_assert(offsetof(in4in6_addr, i46a_addr4) == 12);
static_assert(offsetof(socket_fdinfo, psi) == 24);
static_assert(offsetof(socket_info, soi_family) == 160 && offsetof(socket_info, soi_kind) == 232);
static_assert(offsetof(socket_info, soi_proto) == 240 && offsetof(tcp_sockinfo, tcpsi_ini) == 0);
static_assert(offsetof(proc_bsdinfo, pbi_uid) == 20);

// What one of the calls lists: it says how many bytes it needs, then fills a buffer of that size
// plus room for a few more entries, since the list may have grown in between.
template <typename Entry, typename List>
std::vector<Entry> listed(List list) {
  const int needed = list(nullptr, 0);
  if (needed <= 0) return {};
  std::vector<Entry> entries(static_cast<std::size_t>(needed) / sizeof(Entry) + 16);
  const int filled = list(entries.data(), static_cast<int>(entries.size() * sizeof(Entry)));
  entries.resize(filled > 0 ? static_cast<std::size_t>(filled) / sizeof(Entry) : 0);
  return entries;
}

// Whether the TCP socket `s` holds IPv4 addresses: an IPv4 socket, or an IPv6 one connected to a
// mapped address (::ffff:a.b.c.d), which xnu reports in its own family with the IPv4 flag.
bool ipv4(const socket_info& s) {
  return s.soi_kind == SOCKINFO_TCP &&
         (s.soi_family == AF_INET ||
          (s.soi_family == AF_INET6 && (s.soi_proto.pri_tcp.tcpsi_ini.insi_vflag & INI_IPV4)));
}

// Whether `s` is the far side of `ends`: its local end is their remote end and the other way round.
bool farSide(const socket_info& s, const Ends& ends) {
  const in_sockinfo& in = s.soi_proto.pri_tcp.tcpsi_ini;
  return ipv4(s) && static_cast<in_port_t>(in.insi_lport) == ends.remote.sin_port &&
         static_cast<in_port_t>(in.insi_fport) == ends.local.sin_port &&
         in.insi_laddr.ina_46.i46a_addr4.s_addr == ends.remote.sin_addr.s_addr &&
         in.insi_faddr.ina_46.i46a_addr4.s_addr == ends.local.sin_addr.s_addr;
}

bool holds(pid_t pid, const Ends& ends) {
  const auto fds = listed<proc_fdinfo>(
      [pid](void* buffer, int size) { return proc_pidinfo(pid, PROC_PIDLISTFDS, 0, buffer, size); });
  for (const proc_fdinfo& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) > 0 &&
        farSide(info.psi, ends))
      return true;
  }
  return false;
}

std::optional<uid_t> uidOf(pid_t pid) {
  proc_bsdinfo info{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) <= 0) return std::nullopt;
  return info.pbi_uid;  // the effective user
}

}  // namespace

// A socket may be held by several processes (inherited across a fork); when their users differ
// it is not known which of them speaks, so the owner is unknown.
std::optional<uid_t> ownerOf(const Ends& ends) {
  const auto pids =
      listed<pid_t>([](void* buffer, int size) { return proc_listpids(PROC_ALL_PIDS, 0, buffer, size); });
  std::optional<uid_t> owner;
  for (const pid_t pid : pids) {
    if (pid <= 0 || !holds(pid, ends)) continue;
    const std::optional<uid_t> uid = uidOf(pid);
    if (!uid || (owner && *owner != *uid)) return std::nullopt;
    owner = uid;
  }
  return owner;
}

bool ownersHidden() { return ::geteuid() != 0; }

}  // namespace quillmar
