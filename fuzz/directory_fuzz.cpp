// The server list and the connect options come from outside: whatever they hold, decoding gives
// a value and the engine configuration serialises.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "config/engine_config.hpp"
#include "config/opts.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "directory/credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quillmar::ObfKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  if (const auto c = quillmar::deobf(text, key);
      c && (!quillmar::validUtf8(c->user) || !quillmar::validUtf8(c->pass)))
    std::abort();

  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  (void)quillmar::num(&doc);
  const quillmar::Opts o = quillmar::Opts::from(doc.is_object() ? &doc : nullptr);
  if (o.bypass.size() > 200) std::abort();
  for (const auto& b : o.bypass)
    if (b.empty() || b.find('\0') != std::string::npos || quillmar::graphemeCount(b) > 128) std::abort();
  (void)quillmar::engineConfig("127.0.0.1", 1080, "u", "p", o).dump(2);
  return 0;
}
