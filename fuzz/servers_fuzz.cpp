// A reply body of the server-list service is judged a list exactly when a plain reading finds one
// JSON object in the whole of it.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "directory/servers.hpp"

namespace {

// How deeply the arrays and objects of a JSON text nest, strings skipped.
int nesting(const std::string& text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto list = quillmar::serverList(body);
  if (!list && list.error().empty()) std::abort();
  // Near the nesting limit the two readings may count a level differently.
  if (nesting(body) > 256) return 0;
  const bool plain = body.find('\0') == std::string::npos && nlohmann::json::accept(body) &&
                     nlohmann::json::parse(body).is_object();
  if (static_cast<bool>(list) != plain) std::abort();
  if (list && *list != nlohmann::json::parse(body)) std::abort();
  return 0;
}
