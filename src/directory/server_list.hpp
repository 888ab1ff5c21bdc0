#pragma once

// The server list as the helper keeps it: only what a connect and the listing of locations read,
// a few dozen bytes a location, however large the service's document is.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

namespace quillmar {

struct Endpoint {
  std::string host;
  std::int64_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

class ServerList {
 public:
  // The records of "servers" that have a text "id", in the list's order; none when "servers" is
  // not an array of objects alone. A record without a text id can never be asked for.
  std::size_t size() const { return locations_.size(); }
  std::string_view id(std::size_t i) const { return text(locations_[i].id); }
  // Where the proxy of location `i` is: the location's own host and port ("dhost", "dsport") when
  // both are usable, else the list's "proxy_host" with the location's "socks_port".
  Endpoint endpoint(std::size_t i) const;

  // The scrambled credentials, when "px" is text.
  const std::optional<std::string>& px() const { return px_; }

  bool operator==(const ServerList&) const = default;

 private:
  friend class ServerListReader;

  // A span of `text_`, which holds the ids and hosts one after the other.
  struct Span {
    std::uint32_t at = 0, size = 0;
    bool operator==(const Span&) const = default;
  };
  struct Location {
    Span id;
    Span ownHost;  // empty: the list's proxy host
    std::int64_t port = 0;
    bool operator==(const Location&) const = default;
  };

  std::string_view text(Span s) const { return std::string_view(text_).substr(s.at, s.size); }

  std::vector<Location> locations_;
  std::string text_;
  std::string proxyHost_;
  std::optional<std::string> px_;
};

// The server list in a reply body, read in one pass without a document of the whole body; a
// failure, with the reason, when the body is not one whole JSON object, nests too deeply to be
// read safely, or `stop` was set meanwhile.
Outcome<ServerList> serverList(const std::string& body, const std::atomic<bool>& stop);

}  // namespace quillmar
