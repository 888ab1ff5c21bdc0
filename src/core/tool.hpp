#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/outcome.hpp"

namespace quillmar {

// What a system tool that ran left behind.
struct ToolResult {
  int status;          // exit status
  std::string output;  // stdout and stderr interleaved; empty when not UTF-8
};

// The time one tool run may take, unless its caller gives it another.
inline constexpr std::chrono::milliseconds TOOL_LIMIT{10'000};

// How long tool runs may take: `limit` each until `cut`, and from then on at most `cutLimit` from
// the cut or from the run's own start, whichever came later, for the runs under way too. Safe
// from any thread.
class ToolTime {
 public:
  using Clock = std::chrono::steady_clock;

  ToolTime(std::chrono::milliseconds limit, std::chrono::milliseconds cutLimit)
      : limit(limit), cutLimit(cutLimit) {}
  // Only the first cut counts.
  void cut();
  // When a run that began at `start` must have ended, as things stand now.
  Clock::time_point deadline(Clock::time_point start) const;

 private:
  static constexpr Clock::rep NOT_CUT = Clock::duration::max().count();
  const std::chrono::milliseconds limit;
  const std::chrono::milliseconds cutLimit;
  std::atomic<Clock::rep> cutAt{NOT_CUT};
};

// Runs a system tool to completion within TOOL_LIMIT; fails when the tool cannot be launched or
// does not end in time. For quillmarctl's checks and for tests; the daemon's tools run through
// `runToolWithin`, whose time its stop can shorten.
Outcome<ToolResult> runTool(const std::string& path, const std::vector<std::string>& args);
// The same within what `time` gives the run. A tool that has not ended by then, or whose
// output is still held open then by something it started, is killed with everything it
// started, and the run fails naming the time-out.
Outcome<ToolResult> runToolWithin(const ToolTime& time, const std::string& path,
                                  const std::vector<std::string>& args);

// How a part that runs system tools runs them: `runToolWithin` in the daemon, a stand-in in tests.
using ToolRunner =
    std::function<Outcome<ToolResult>(const std::string& path, const std::vector<std::string>& args)>;

}  // namespace quillmar
