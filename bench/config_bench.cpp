#include <benchmark/benchmark.h>

#include "config/engine_config.hpp"

namespace {

using quillmar::Opts;

// The work of a connect between the credentials and the engine start, with the options a user
// may choose: none, or every option with a full bypass list.
void BuildAndSerialise(benchmark::State& state) {
  Opts o;
  if (state.range(0)) {
    o.cleanweb = o.discoverLan = o.smallPackets = true;
    for (int i = 0; i < 200; ++i) o.bypass.push_back("Application Name " + std::to_string(i));
  }
  for (auto _ : state) {
    const std::string text = quillmar::engineConfig("203.0.113.7", 1080, "user", "password", o).dump(2);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BuildAndSerialise)->Arg(0)->Arg(1);

}  // namespace
