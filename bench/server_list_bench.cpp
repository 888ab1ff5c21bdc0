// Reading the server list: the time grows with the body alone, whatever its shape. Beside it, the
// other way of bounding the depth: a scan of the nesting before an ordinary parse into a document,
// whose records are read after. (The memory is measured on the daemon, by scripts/bench servers.)
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.hpp"
#include "directory/server_list.hpp"
#include "support/json_nesting.hpp"

namespace {

using nlohmann::json;

// `n` locations of about 104 bytes each, as the service writes them.
std::string locations(std::int64_t n) {
  std::string body =
      R"({"px": "O3+tHWTF8xFaGYtwYGStCmnF401VBIB3", "proxy_host": "203.0.113.7", "servers": [)";
  for (std::int64_t i = 0; i < n; ++i) {
    if (i) body += ',';
    body +=
        R"({"id":"loc-)" + std::to_string(100000 + i) +
        R"(","name":"Location","country":"DE","city":"Frankfurt","socks_port":1080,"dhost":"","dsport":0})";
  }
  return body + "]}";
}

// `n` empty records, the most records a body of its size can hold.
std::string emptyRecords(std::int64_t n) {
  std::string body = R"({"servers": [)";
  for (std::int64_t i = 0; i < n; ++i) body += i ? ",{}" : "{}";
  return body + "]}";
}

template <class Read>
void measure(benchmark::State& state, const std::string& body, Read read) {
  std::size_t kept = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kept = read(body));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["locations"] = static_cast<double>(kept);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

std::size_t onePass(const std::string& body) {
  const std::atomic<bool> running{false};
  const auto list = quillmar::serverList(body, running);
  return list ? list->size() : 0;
}

// The nesting scan, the document, and its records' ids read out.
std::size_t scanThenDocument(const std::string& body) {
  if (quillmar::test::jsonNesting(body) > 513) return 0;
  const json doc = json::parse(body);
  std::size_t n = 0;
  if (const json* servers = quillmar::member(doc, "servers"))
    for (const json& r : *servers) n += r.contains("id");
  return n;
}

void OnePass_Locations(benchmark::State& s) { measure(s, locations(s.range(0)), onePass); }
void ScanThenDocument_Locations(benchmark::State& s) { measure(s, locations(s.range(0)), scanThenDocument); }
void OnePass_EmptyRecords(benchmark::State& s) { measure(s, emptyRecords(s.range(0)), onePass); }
void ScanThenDocument_EmptyRecords(benchmark::State& s) {
  measure(s, emptyRecords(s.range(0)), scanThenDocument);
}

}  // namespace

BENCHMARK(OnePass_Locations)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(79000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ScanThenDocument_Locations)->Arg(1000)->Arg(79000)->Unit(benchmark::kMillisecond);
BENCHMARK(OnePass_EmptyRecords)->Arg(320000)->Arg(2700000)->Unit(benchmark::kMillisecond);
BENCHMARK(ScanThenDocument_EmptyRecords)->Arg(320000)->Arg(2700000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
