// Any request line must get exactly one reply, never a crash: the dispatcher reads whatever a
// local process sends. Whatever reaches the tunnel must have passed the checks, and only "status"
// may run on the calling thread.
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/dispatcher.hpp"
#include "control/protocol.hpp"
#include "control/wire.hpp"
#include "fuzz_settings.hpp"
#include "support/recording_tunnel.hpp"

using quillmar::fuzz::fuzzSettings;
using quillmar::test::Ran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One executor for the tunnel commands and the logs, run once the request is dispatched.
  asio::io_context work;
  quillmar::test::RecordingTunnel tunnel(
      [&work] { return work.get_executor().running_in_this_thread() ? Ran::onWork : Ran::onCaller; });
  const quillmar::Dispatcher dispatcher(fuzzSettings(), tunnel, work.get_executor(), work.get_executor());
  int replies = 0;
  dispatcher.dispatchCommand(std::string_view(reinterpret_cast<const char*>(data), size), quillmar::Peer(),
                             [&replies](quillmar::Reply r) {
                               ++replies;
                               if (!r.is_object() || !r.contains("ok")) std::abort();
                               if (quillmar::wireLine(r).back() != '\n') std::abort();
                             });
  work.run();
  if (replies != 1) std::abort();
  for (const auto& call : tunnel.calls()) {
    if ((call.op == "status") != (call.ran == Ran::onCaller)) std::abort();
    if (call.op == "connect" && !(quillmar::validToken(call.iid, quillmar::IID_MAX) &&
                                  quillmar::validToken(call.locId, quillmar::LOC_MAX, quillmar::LOC_EXTRA)))
      std::abort();
  }
  return 0;
}
