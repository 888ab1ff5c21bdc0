// The "logs" tails read a file backwards in chunks: for any file, with line feeds or without,
// they are what a plain reading of the whole file gives.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/dispatcher.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/plain_tail.hpp"

namespace {

const quillmar::Settings& fuzzSettings() {
  static const quillmar::Settings s = [] {
    char dir[] = "/tmp/quillmar-fuzz-XXXXXX";
    quillmar::Settings s = quillmar::settingsFor(::mkdtemp(dir));
    std::filesystem::create_directories(s.run);
    return s;
  }();
  return s;
}

void check(const std::string& text) {
  const quillmar::Settings& s = fuzzSettings();
  if (!quillmar::replaceFile(s.run + "/x.log", text, 0600)) std::abort();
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
