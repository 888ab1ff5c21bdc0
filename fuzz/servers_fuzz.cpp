// A reply body of the server-list service is judged a list exactly when a plain reading finds one
// JSON object in the whole of it, and the one-pass reader keeps what the plain document says a
// connect reads there.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.hpp"
#include "directory/server_list.hpp"
#include "support/json_nesting.hpp"

namespace {

using nlohmann::json;

std::string text(const json& object, const char* key) {
  const json* v = quillmar::member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// What the connect reads of the document, as its readers did on the whole document: the records
// with a text id, in order, and each one's host and port.
bool sameAsDocument(const quillmar::ServerList& list, const json& doc) {
  const json* servers = quillmar::member(doc, "servers");
  json records = servers && servers->is_array() ? *servers : json::array();
  for (const json& r : records)
    if (!r.is_object()) records = json::array();
  std::size_t i = 0;
  for (const json& r : records) {
    const json* id = quillmar::member(r, "id");
    if (!id || !id->is_string()) continue;
    if (i >= list.size() || list.id(i) != id->get<std::string>()) return false;
    quillmar::Endpoint e{text(doc, "proxy_host"), quillmar::num(quillmar::member(r, "socks_port"))};
    const std::int64_t dsport = quillmar::num(quillmar::member(r, "dsport"));
    if (!text(r, "dhost").empty() && dsport > 0) e = {text(r, "dhost"), dsport};
    const quillmar::Endpoint kept = list.endpoint(i++);
    if (kept.host != e.host || kept.port != e.port) return false;
  }
  const json* px = quillmar::member(doc, "px");
  const bool pxText = px && px->is_string();
  if (pxText != list.px().has_value() || (pxText && *list.px() != px->get<std::string>())) return false;
  return i == list.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::atomic<bool> running{false};
  const auto list = quillmar::serverList(body, running);
  if (!list && list.error().empty()) std::abort();
  // Near the nesting limit the two readings may count a level differently.
  if (quillmar::test::jsonNesting(body) > 256) return 0;
  const bool plain =
      body.find('\0') == std::string::npos && json::accept(body) && json::parse(body).is_object();
  if (static_cast<bool>(list) != plain) std::abort();
  if (list && !sameAsDocument(*list, json::parse(body))) std::abort();
  return 0;
}
