// What a local process sends is framed into a request line and read by the dispatcher: the line
// is the one a plain reading finds, and the reply is the one a plain reading of the line calls for.
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "control/dispatcher.hpp"
#include "control/wire.hpp"
#include "fuzz_settings.hpp"
#include "support/recording_tunnel.hpp"

namespace {

using nlohmann::json;

// The first non-empty line.
std::string plainLine(std::string_view received) {
  std::istringstream in{std::string(received)};
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) return line;
  return {};
}

// The request a line holds, read whole: a NUL byte, or anything after the value but whitespace,
// makes it none.
json plainRequest(const std::string& line) {
  if (line.find('\0') != std::string::npos || !json::accept(line)) return json::value_t::discarded;
  return json::parse(line);
}

}  // namespace

using quillmar::fuzz::fuzzSettings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const std::string_view line = quillmar::firstLine(received);
  if (line != plainLine(received)) std::abort();

  const json request = plainRequest(std::string(line));
  const json* cmd = request.is_object() && request.contains("cmd") ? &request["cmd"] : nullptr;
  const bool wellFormed = cmd && cmd->is_string();
  // Tunnel commands and "logs" are queued on an executor that never runs: only reading is under test.
  asio::io_context work;
  quillmar::test::RecordingTunnel tunnel;
  const quillmar::Dispatcher dispatcher(fuzzSettings(), tunnel, work.get_executor(), work.get_executor());
  bool replied = false;
  dispatcher.dispatchCommand(line, quillmar::Peer(), [&](quillmar::Reply r) {
    replied = true;
    if (!r.is_object() || !r.contains("ok")) std::abort();
    if (!wellFormed && r != quillmar::refusal("bad request")) std::abort();
    if (wellFormed && *cmd == "status" && !r.contains("connected")) std::abort();
  });
  // Only the tunnel commands and "logs" answer later, from their executors.
  const bool queued =
      wellFormed && (*cmd == "connect" || *cmd == "disconnect" || *cmd == "killswitch" || *cmd == "logs");
  if (!replied && !queued) std::abort();
  return 0;
}
