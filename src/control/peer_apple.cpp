// The owner of a connection's other end from libproc: the process that holds a TCP socket whose
// local end is the connection's remote end and the other way round, and that process's user id.
// Only root may look into other users' processes; anyone else sees its own user's only.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "control/peer.hpp"

// The parts of libproc's interface used here (libproc(3), sys/proc_info.h), declared for this
// file: the three calls and the leading members of the records they fill. The records are given
// room beyond what is read, since the calls refuse a buffer smaller than their record.
extern "C" {
int proc_listpids(std::uint32_t type, std::uint32_t typeinfo, void* buffer, int buffersize);
int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffersize);
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);
}

namespace quillmar {
namespace {

constexpr std::uint32_t PROC_ALL_PIDS = 1;
constexpr int PROC_PIDLISTFDS = 1;
constexpr int PROC_PIDTBSDINFO = 3;
constexpr int PROC_PIDFDSOCKETINFO = 3;
constexpr std::uint32_t PROX_FDTYPE_SOCKET = 2;
constexpr int SOCKINFO_TCP = 2;

struct ProcFdInfo {
  std::int32_t fd;
  std::uint32_t type;
};

struct ProcFileInfo {
  std::uint32_t openFlags;
  std::uint32_t status;
  off_t offset;
  std::int32_t type;
  std::uint32_t guardFlags;
};

struct VinfoStat {
  std::uint32_t dev;
  std::uint16_t mode;
  std::uint16_t nlink;
  std::uint64_t ino;
  uid_t uid;
  gid_t gid;
  std::int64_t times[8];
  off_t size;
  std::int64_t blocks;
  std::int32_t blksize;
  std::uint32_t flags;
  std::uint32_t gen;
  std::uint32_t rdev;
  std::int64_t spare[2];
};

struct SockbufInfo {
  std::uint32_t cc, hiwat, mbcnt, mbmax, lowat;
  short flags, timeo;
};

// An IPv4 address in the room of an IPv6 one.
struct In4In6Addr {
  std::uint32_t pad[3];
  in_addr addr4;
};

union InAddr {
  In4In6Addr v46;
  in6_addr v6;
};

// The Internet part that a TCP socket's record starts with; ports in network byte order.
struct InSockInfo {
  int foreignPort;
  int localPort;
  std::uint64_t gencnt;
  std::uint32_t flags;
  std::uint32_t flow;
  std::uint8_t vflag;
  std::uint8_t ttl;
  std::uint32_t reserved;
  InAddr foreignAddr;
  InAddr localAddr;
};

struct SocketInfo {
  VinfoStat stat;
  std::uint64_t so;
  std::uint64_t pcb;
  int type;
  int protocol;
  int family;
  short options, linger, state, qlen, incqlen, qlimit, timeo;
  unsigned short error;
  std::uint32_t oobmark;
  SockbufInfo rcv, snd;
  int kind;
  std::uint32_t reserved;
  union {
    InSockInfo tcp;  // kind SOCKINFO_TCP
    char room[1024];
  } proto;
};

struct SocketFdInfo {
  ProcFileInfo file;
  SocketInfo socket;
};

struct BsdInfo {
  std::uint32_t flags, status, xstatus, pid, ppid;
  uid_t uid;  // effective
  gid_t gid;
  char room[256];
};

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

// Whether `s` is the far side of `ends`: its local end is their remote end and the other way round.
bool farSide(const SocketInfo& s, const Ends& ends) {
  const InSockInfo& in = s.proto.tcp;
  return s.family == AF_INET && s.kind == SOCKINFO_TCP &&
         static_cast<in_port_t>(in.localPort) == ends.remote.sin_port &&
         static_cast<in_port_t>(in.foreignPort) == ends.local.sin_port &&
         in.localAddr.v46.addr4.s_addr == ends.remote.sin_addr.s_addr &&
         in.foreignAddr.v46.addr4.s_addr == ends.local.sin_addr.s_addr;
}

bool holds(pid_t pid, const Ends& ends) {
  const auto fds = listed<ProcFdInfo>(
      [pid](void* buffer, int size) { return proc_pidinfo(pid, PROC_PIDLISTFDS, 0, buffer, size); });
  for (const ProcFdInfo& fd : fds) {
    if (fd.type != PROX_FDTYPE_SOCKET) continue;
    SocketFdInfo info{};
    if (proc_pidfdinfo(pid, fd.fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) > 0 &&
        farSide(info.socket, ends))
      return true;
  }
  return false;
}

std::optional<uid_t> uidOf(pid_t pid) {
  BsdInfo info{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) <= 0) return std::nullopt;
  return info.uid;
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
