#pragma once

// The list of TCP sockets that xnu gives every user (the sysctl net.inet.tcp.pcblist64), read
// from a buffer: the reading is plain code, built and tested on every platform, and only the call
// that fills the buffer is macOS's own.

#include <sys/types.h>

#include <optional>
#include <span>

#include "control/peer.hpp"

namespace quillmar {

// What a listing says of the socket at the other end of a connection.
struct ListedOwner {
  enum class Listing {
    whole,      // read to its closing header, unchanged while it was made
    changed,    // sockets came or went while the kernel made it: read it again
    malformed,  // framing or sizes that this layout does not allow
  } listing;
  // For a whole listing: the user id the socket was made with; none when no such socket is
  // listed, its owner is not filled in, or sockets of different users match.
  std::optional<uid_t> owner;
};

// The owner of the socket whose local end is the remote end of `ends` and whose foreign end is
// their local end, as `listing` shows it. Every size in the listing is checked against the bytes
// there are; nothing is read past them.
ListedOwner farOwnerListed(std::span<const unsigned char> listing, const Ends& ends);

}  // namespace quillmar
