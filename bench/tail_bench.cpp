// The "logs" request on logs that have grown for a long time: the tail is read from the end, so
// the time does not grow with the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "control/tail.hpp"

namespace {

constexpr off_t GIB = off_t{1} << 30;

// A run directory holding "sb.log": `size` bytes of which the last megabyte is log lines and the
// rest a hole, made once per size and removed at exit.
class LargeLog {
 public:
  explicit LargeLog(off_t size) {
    std::string dir = (std::filesystem::temp_directory_path() / "quillmar-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    settings = quillmar::settingsFor(dir);
    std::filesystem::create_directories(settings.run);
    std::string lines;
    for (int i = 0; lines.size() < (1 << 20); ++i)
      lines += "2025-01-31T23:59:59Z engine line " + std::to_string(i) + " with some ordinary text\n";
    const std::string path = settings.run + "/sb.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto at = size - static_cast<off_t>(lines.size());
    if (fd < 0 || ::pwrite(fd, lines.data(), lines.size(), at) != static_cast<ssize_t>(lines.size()))
      throw std::runtime_error("cannot write " + path);
    ::close(fd);
  }
  ~LargeLog() { std::filesystem::remove_all(settings.base); }

  quillmar::Settings settings;
};

void BM_TailOfLargeLog(benchmark::State& state) {
  static const LargeLog small(64 << 20), large(3 * GIB / 2);
  const LargeLog& log = state.range(0) == 0 ? small : large;
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::tail(log.settings, "sb.log"));
  state.SetLabel(state.range(0) == 0 ? "64 MiB" : "1.5 GiB");
}
BENCHMARK(BM_TailOfLargeLog)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
