// Any request line must get a reply, never a crash: the dispatcher reads whatever a local
// process sends.
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/dispatcher.hpp"
#include "control/wire.hpp"
#include "core/sh.hpp"
#include "fuzz_settings.hpp"
#include "tunnel/engine.hpp"

using quillmar::fuzz::fuzzSettings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quillmar::Engine engine(fuzzSettings(), quillmar::sh);
  // Engine commands and logs are queued on an executor that never runs: only decoding is under test.
  asio::io_context work;
  const quillmar::Dispatcher dispatcher(fuzzSettings(), engine, work.get_executor(), work.get_executor());
  dispatcher.dispatchCommand(std::string_view(reinterpret_cast<const char*>(data), size), quillmar::Peer(),
                             [](quillmar::Reply r) {
                               if (!r.is_object() || !r.contains("ok")) std::abort();
                               if (quillmar::wireLine(r).back() != '\n') std::abort();
                             });
  return 0;
}
