#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillmar::cli {

// What came back for one request.
struct Answer {
  enum class Kind {
    reply,        // `line` holds the reply line
    noDaemon,     // nothing accepted the connection
    noReply,      // the connection ended before any reply byte arrived
    notRoot,      // what answers is not root's, so nothing was sent; `owner` says whose it is
    timedOut,     // the reply line was not complete within the time limit
    notAccepted,  // nothing accepted the connection within the time limit, so nothing was sent
    interrupted,  // SIGINT came during the exchange, while an InterruptibleWaits was in place
    cancelled,    // the same, before anything was sent
  } kind;
  std::string line;  // the reply without its line feed
  uid_t owner = 0;   // for notRoot: the user that owns the answering socket
};

// While one exists, SIGINT (Ctrl-C) ends the exchange under way, which then reports that, rather
// than this process: the request may have gone out, and the person who pressed it is told so.
class InterruptibleWaits {
 public:
  InterruptibleWaits();
  ~InterruptibleWaits();
  InterruptibleWaits(const InterruptibleWaits&) = delete;
  InterruptibleWaits& operator=(const InterruptibleWaits&) = delete;

 private:
  struct sigaction previous_;
};

// Waits for `span`, or less when SIGINT comes while an InterruptibleWaits is in place; whether it
// waited the whole span.
bool rested(std::chrono::milliseconds span);

// Told the whole seconds waited so far, about once a second while the reply is awaited.
using Waiting = std::function<void(std::chrono::seconds)>;

// Sends `request` as one line to the daemon on 127.0.0.1:`port` and reads its one reply line: the
// bytes up to the first line feed, or up to the end of the connection when none comes. The whole
// exchange, connecting included, ends after `limit`. Unless `anyOwner`, it first makes sure that
// the socket that answers is root's, and sends nothing otherwise. `waiting`, if any, hears how long
// the reply has been awaited.
Answer ask(std::uint16_t port, const nlohmann::json& request, std::chrono::milliseconds limit, bool anyOwner,
           const Waiting& waiting = {});

}  // namespace quillmar::cli
