#include "directory/server_list.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>

#include "core/json.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

// Deeper documents are no server list; the bound is the one the helper has always applied.
constexpr std::size_t MAX_DEPTH = 512;

// The parser's message up to the excerpt of the body it quotes: the body is the server's, and its
// bytes have no place in the log. What stays names the line and column and what was wrong there.
std::string notJson(const json::parse_error& e) {
  std::string what = e.what();
  what = what.substr(0, what.find("; last read"));
  const std::size_t tag = what.find("] ");
  return "server list is not JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2));
}

std::string textOr(const json& v, std::string fallback) {
  return v.is_string() ? v.get<std::string>() : std::move(fallback);
}

}  // namespace

Endpoint ServerList::endpoint(std::size_t i) const {
  const Location& l = locations_[i];
  return {l.ownHost.size ? std::string(text_[l.ownHost]) : proxyHost_, l.port};
}

ServerList::Span ServerList::Text::add(std::string_view s) {
  if (blocks.empty() || blocks.back().size() + s.size() > BLOCK) {
    blocks.emplace_back();
    blocks.back().reserve(std::max<std::size_t>(BLOCK, s.size()));
  }
  std::string& block = blocks.back();
  const Span span{static_cast<std::uint32_t>((blocks.size() - 1) * BLOCK + block.size()),
                  static_cast<std::uint32_t>(s.size())};
  block += s;
  return span;
}

std::string_view ServerList::Text::operator[](Span s) const {
  return std::string_view(blocks[s.at / BLOCK]).substr(s.at % BLOCK, s.size);
}

void ServerList::Text::fit() {
  if (!blocks.empty()) blocks.back().shrink_to_fit();
}

// Builds the ServerList from nlohmann's parse events as they come, keeping the members it reads
// and skipping the rest, so the work is linear in the body and nothing of the body stays. The
// depth is counted as the parser reports containers: an event inside MAX_DEPTH open containers
// passes, one inside more does not.
class ServerListReader {
 public:
  explicit ServerListReader(const std::atomic<bool>& stop) : stop_(stop) {}

  bool null() {
    return scalar([] { return json(); });
  }
  bool boolean(bool b) {
    return scalar([b] { return json(b); });
  }
  bool number_integer(json::number_integer_t n) {
    return scalar([n] { return json(n); });
  }
  bool number_unsigned(json::number_unsigned_t n) {
    return scalar([n] { return json(n); });
  }
  bool number_float(json::number_float_t n, const std::string&) {
    return scalar([n] { return json(n); });
  }
  bool string(std::string& s) {
    return scalar([&s] { return json(s); });
  }
  bool binary(json::binary_t&) {
    return scalar([] { return json(); });
  }

  bool start_object(std::size_t) {
    if (!admit()) return false;
    if (open_ == 0) topIsObject_ = true;
    if (inServers(2)) beginRecord();
    if (target_ != Member::none) assign(json::object());
    ++open_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!admit()) return false;
    if (open_ == 1 && target_ == Member::servers) {
      beginServers(true);
      target_ = Member::none;
      serversOpen_ = true;
    } else {
      if (inServers(2)) serversValid_ = false;
      if (target_ != Member::none) assign(json());
    }
    ++open_;
    return true;
  }
  bool end_object() {
    --open_;
    if (inRecord_ && open_ == 2) endRecord();
    return true;
  }
  bool end_array() {
    if (--open_ == 1) serversOpen_ = false;
    return true;
  }
  bool key(std::string& k) {
    if (!admit()) return false;
    if (open_ == 1 && topIsObject_)
      target_ = topMember(k);
    else if (inRecord_ && open_ == 3)
      target_ = recordMember(k);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    if constexpr (std::is_same_v<Exception, json::parse_error>)
      failure_ = notJson(e);
    else
      failure_ = e.what();
    return false;
  }

  // The list, or why the body is none.
  Outcome<ServerList> result(bool parsed) && {
    if (!parsed) return Failure{failure_};
    if (!topIsObject_) return Failure{"bad server list"};
    if (!serversValid_) beginServers(false);
    list_.locations_.shrink_to_fit();
    list_.text_.fit();
    return std::move(list_);
  }

 private:
  enum class Member { none, servers, px, proxyHost, id, socksPort, dhost, dsport };

  static Member topMember(const std::string& k) {
    if (k == "servers") return Member::servers;
    if (k == "px") return Member::px;
    if (k == "proxy_host") return Member::proxyHost;
    return Member::none;
  }
  static Member recordMember(const std::string& k) {
    if (k == "id") return Member::id;
    if (k == "socks_port") return Member::socksPort;
    if (k == "dhost") return Member::dhost;
    if (k == "dsport") return Member::dsport;
    return Member::none;
  }

  // Every event but a container's end: the stop and the depth bound are checked here.
  bool admit() {
    if (stop_.load(std::memory_order_relaxed)) {
      failure_ = "stopped";
      return false;
    }
    if (open_ > MAX_DEPTH) {
      failure_ = "JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
      return false;
    }
    return true;
  }

  // A value that is no container; made into a JSON value only when a member read takes it.
  template <class Make>
  bool scalar(Make make) {
    if (!admit()) return false;
    if (inServers(2)) serversValid_ = false;
    if (target_ != Member::none) assign(make());
    return true;
  }

  // Whether the events at nesting `level` are the elements of the list's "servers" (2) or the
  // members of one of its records (3).
  bool inServers(std::size_t level) const { return serversOpen_ && open_ == level; }

  // The value of the member named by the key before it; the last of equal keys wins, as in a
  // document.
  void assign(const json& v) {
    switch (target_) {
      case Member::servers:
        beginServers(false);
        break;
      case Member::px:
        list_.px_ = v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
        break;
      case Member::proxyHost:
        list_.proxyHost_ = textOr(v, "");
        break;
      case Member::id:
        record_.hasId = v.is_string();
        record_.id = textOr(v, "");
        break;
      case Member::socksPort:
        record_.socksPort = num(&v);
        break;
      case Member::dhost:
        record_.dhost = textOr(v, "");
        break;
      case Member::dsport:
        record_.dsport = num(&v);
        break;
      case Member::none:
        break;
    }
    target_ = Member::none;
  }

  void beginServers(bool isArray) {
    list_.locations_.clear();
    list_.text_ = {};
    serversValid_ = isArray;
  }
  void beginRecord() {
    inRecord_ = true;
    record_.hasId = false;
    record_.id.clear();
    record_.dhost.clear();
    record_.socksPort = record_.dsport = 0;
  }
  void endRecord() {
    inRecord_ = false;
    if (!record_.hasId || !serversValid_) return;
    const bool own = !record_.dhost.empty() && record_.dsport > 0;
    const std::int64_t port = own ? record_.dsport : record_.socksPort;
    ServerList::Location l{.id = list_.text_.add(record_.id),
                           .ownHost = {},
                           .port = static_cast<std::uint16_t>(port > 0 && port <= 65535 ? port : 0)};
    if (own) l.ownHost = list_.text_.add(record_.dhost);
    list_.locations_.push_back(l);
  }

  const std::atomic<bool>& stop_;
  ServerList list_;
  std::string failure_;
  std::size_t open_ = 0;  // containers open around the next event
  Member target_ = Member::none;
  bool topIsObject_ = false;
  bool serversOpen_ = false;   // the array open at level 2 is the list's "servers"
  bool serversValid_ = false;  // "servers" is an array of objects alone, so far
  bool inRecord_ = false;
  struct {
    bool hasId = false;
    std::string id, dhost;
    std::int64_t socksPort = 0, dsport = 0;
  } record_;
};

namespace {

template <class... Input>
Outcome<ServerList> readServerList(const std::atomic<bool>& stop, Input&&... input) {
  ServerListReader reader(stop);
  try {
    const bool parsed = json::sax_parse(std::forward<Input>(input)..., &reader);
    return std::move(reader).result(parsed);
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

}  // namespace

Outcome<ServerList> serverList(const std::string& body, const std::atomic<bool>& stop) {
  if (holdsNul(body)) return Failure{"NUL byte in server list"};
  return readServerList(stop, body);
}

// The pieces between the transfer, which adds them, and the reading, which takes them in order.
struct ServerListStream::Pieces {
  // A few of libcurl's pieces (16 KiB at most each): enough that neither side waits long for the other.
  static constexpr std::size_t MOST_WAITING = 4;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> waiting;
  bool ended = false;     // no piece comes after those waiting
  bool cut = false;       // nor are those waiting read
  bool readDone = false;  // the reading takes no more
  std::string reading;    // the piece being read
  Outcome<ServerList> list = Failure{};

  // The reading's side: the next piece, waited for if need be; empty at the end of the body. Out of
  // line, so that the step from one byte to the next stays small enough to be inlined in the lexer.
  std::string_view next();

  // The bytes as nlohmann's reader takes them, from the first to the end of the body; a default
  // Bytes is the end. The next piece is taken as the last byte of one is passed.
  class Bytes {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Bytes() = default;
    explicit Bytes(Pieces& p) : pieces(&p) { take(); }
    reference operator*() const { return *at; }
    Bytes& operator++() {
      if (++at == end) take();
      return *this;
    }
    bool operator==(const Bytes& other) const { return (at == end) == (other.at == other.end); }

   private:
    void take() {
      const std::string_view piece = pieces->next();
      at = piece.data();
      end = at + piece.size();
    }
    Pieces* pieces = nullptr;
    const char* at = nullptr;
    const char* end = nullptr;
  };

  void read(const std::atomic<bool>& stop) {
    Outcome<ServerList> read = readServerList(stop, Bytes(*this), Bytes());
    std::lock_guard lock(mutex);
    list = std::move(read);
    readDone = true;
    changed.notify_all();
  }
};

std::string_view ServerListStream::Pieces::next() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [this] { return !waiting.empty() || ended || cut; });
  if (cut || waiting.empty()) return {};
  reading = std::move(waiting.front());
  waiting.pop_front();
  changed.notify_all();
  return reading;
}

ServerListStream::ServerListStream(const std::atomic<bool>& stop) : pieces(std::make_unique<Pieces>()) {
  try {
    reading = std::thread([this, &stop] { pieces->read(stop); });
  } catch (const std::system_error& e) {
    // Without a thread for the reading the body is not read, and the fetch fails with the reason.
    pieces->list = Failure{std::string("server list not read: ") + e.what()};
    pieces->readDone = true;
  }
}

ServerListStream::~ServerListStream() {
  if (!reading.joinable()) return;
  {
    std::lock_guard lock(pieces->mutex);
    pieces->cut = true;
  }
  pieces->changed.notify_all();
  reading.join();
}

void ServerListStream::add(std::string_view piece) {
  // A NUL fails the body whatever else it holds; the reading would take it for the end.
  if (holdsNul(piece)) sawNul = true;
  if (piece.empty() || sawNul) return;  // what comes after a NUL changes nothing
  std::unique_lock lock(pieces->mutex);
  pieces->changed.wait(lock,
                       [this] { return pieces->waiting.size() < Pieces::MOST_WAITING || pieces->readDone; });
  if (pieces->readDone) return;
  pieces->waiting.emplace_back(piece);
  pieces->changed.notify_all();
}

Outcome<ServerList> ServerListStream::finish() {
  {
    std::lock_guard lock(pieces->mutex);
    pieces->ended = true;
  }
  pieces->changed.notify_all();
  if (reading.joinable()) reading.join();
  if (sawNul) return Failure{"NUL byte in server list"};
  return std::move(pieces->list);
}

}  // namespace quillmar
