#pragma once

// The server list as the helper keeps it: only what a connect and the listing of locations read,
// a few dozen bytes a location, however large the service's document is.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  std::string_view id(std::size_t i) const { return text_[locations_[i].id]; }
  // Where the proxy of location `i` is: the location's own host and port ("dhost", "dsport") when
  // both are usable, else the list's "proxy_host" with the location's "socks_port".
  Endpoint endpoint(std::size_t i) const;

  // The scrambled credentials, when "px" is text.
  const std::optional<std::string>& px() const { return px_; }

  bool operator==(const ServerList&) const = default;

 private:
  friend class ServerListReader;

  // Where an id or a host is in the list's text.
  struct Span {
    std::uint32_t at = 0, size = 0;
    bool operator==(const Span&) const = default;
  };
  struct Location {
    Span id;
    Span ownHost;            // empty: the list's proxy host
    std::uint16_t port = 0;  // 0 for none of 1 to 65535: nothing can use such a port
    bool operator==(const Location&) const = default;
  };

  // The ids and hosts one after the other, each whole within one block: the text grows a block at
  // a time and is never copied whole into a larger one.
  class Text {
   public:
    Span add(std::string_view s);
    std::string_view operator[](Span s) const;
    // The last block gives back what it does not hold.
    void fit();
    bool operator==(const Text&) const = default;

   private:
    // A span's `at` counts as if every block were this long; a longer text has a block to itself.
    static constexpr std::uint32_t BLOCK = 64 * 1024;
    std::vector<std::string> blocks;
  };

  std::deque<Location> locations_;  // in blocks too
  Text text_;
  std::string proxyHost_;
  std::optional<std::string> px_;
};

// The server list in a reply body, read in one pass without a document of the whole body; a
// failure, with the reason, when the body is not one whole JSON object, nests too deeply to be
// read safely, or `stop` was set meanwhile.
Outcome<ServerList> serverList(const std::string& body, const std::atomic<bool>& stop);

// The same reading of a body that arrives in pieces, done on a thread of its own while they
// arrive: only a few pieces wait at any time, so the body is never held whole beside the list.
class ServerListStream {
 public:
  explicit ServerListStream(const std::atomic<bool>& stop);
  // Without `finish`, the body was cut: the reading ends on what it has.
  ~ServerListStream();
  ServerListStream(const ServerListStream&) = delete;
  ServerListStream& operator=(const ServerListStream&) = delete;

  // The next piece of the body; waits while the reading is a few pieces behind.
  void add(std::string_view piece);
  // The body is whole: what serverList would give for it.
  Outcome<ServerList> finish();

  struct Pieces;

 private:
  std::unique_ptr<Pieces> pieces;
  std::thread reading;
  bool sawNul = false;
};

}  // namespace quillmar
