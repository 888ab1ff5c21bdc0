// The "logs" tails read a file backwards in chunks: for any file, with line feeds or without,
// they are what a plain reading of the whole file gives.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "control/tail.hpp"
#include "core/text.hpp"
#include "fuzz_settings.hpp"
#include "support/plain_tail.hpp"

namespace {

void check(const std::string& text) {
  const quillmar::Settings& s = quillmar::fuzz::fuzzSettings();
  // A new file each run: replacing or truncating one has ext4 flush it to disk first.
  const std::string path = s.run + "/x.log";
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  const std::string expected = quillmar::test::boundedTail(text);
  if (quillmar::tail(s, "x.log") != (quillmar::validUtf8(expected) ? expected : std::string())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check(text);
  std::erase(text, '\n');
  check(text);
  return 0;
}
