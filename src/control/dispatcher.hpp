#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "control/access.hpp"
#include "control/peer.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"

namespace quillmar {

class Engine;

// Turns one request of the control protocol into one reply.
class Dispatcher {
 public:
  using Done = std::function<void(Reply)>;

  // `work` is the serial executor the engine-changing commands run on.
  Dispatcher(const Settings& settings, Engine& engine, asio::any_io_executor work);

  // Answers the request line `data` (without its line feed; possibly empty) from `peer` by
  // calling `done` exactly once. Refusals, "status" and "logs" are answered on the calling thread
  // before this returns; "connect", "disconnect" and "killswitch" are posted to `work`, and `done`
  // is called there with the engine's reply. Never throws.
  void dispatchCommand(std::string_view data, const Peer& peer, Done done) const;

 private:
  Reply logs() const;

  const Settings& settings;
  Engine& engine;
  asio::any_io_executor work;
  Access access;
};

// Whether `s` is a non-empty text of at most `max` characters from A-Z a-z 0-9 - _ and `extra`.
bool validToken(std::string_view s, std::ptrdiff_t max, std::string_view extra = "");

// The last 40 non-empty lines of the file `name` in the run directory, joined by line feeds;
// empty when the file is missing or unreadable or those lines are not UTF-8.
std::string tail(const Settings& settings, std::string_view name);

}  // namespace quillmar
