#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/tool.hpp"

namespace quillmar::test {

// Stands in for the system tools inside the test process: records every call and answers it
// with what `answer` gives, by default an exit status 0 without output. Safe from several threads.
class ToolRecorder {
 public:
  struct Call {
    std::string path;
    std::vector<std::string> args;
  };
  using Answer = std::function<Outcome<ToolResult>(const Call&)>;

  ToolRecorder() = default;
  explicit ToolRecorder(Answer answer) : answer(std::move(answer)) {}
  ToolRecorder(const ToolRecorder&) = delete;
  ToolRecorder& operator=(const ToolRecorder&) = delete;

  // Runs tools through this recorder, which must outlive every copy.
  ToolRunner runner() {
    return [this](const std::string& path, const std::vector<std::string>& args) {
      Call call{path, args};
      Answer reply;
      {
        std::lock_guard g(lock);
        made.push_back(call);
        reply = answer;
      }
      return reply ? reply(call) : Outcome<ToolResult>(ToolResult{0, ""});
    };
  }

  void answerWith(Answer a) {
    std::lock_guard g(lock);
    answer = std::move(a);
  }

  // Every call so far, oldest first: the path and the arguments, joined by spaces.
  std::vector<std::string> calls() const {
    return joined([](const Call&) { return true; }, true);
  }

  // The arguments of each call of `path` so far, joined by spaces, oldest first.
  std::vector<std::string> callsOf(const std::string& path) const {
    return joined([&](const Call& c) { return c.path == path; }, false);
  }

 private:
  template <class Predicate>
  std::vector<std::string> joined(Predicate wanted, bool withPath) const {
    std::lock_guard g(lock);
    std::vector<std::string> lines;
    for (const Call& c : made) {
      if (!wanted(c)) continue;
      std::string line = withPath ? c.path : "";
      for (std::size_t i = 0; i < c.args.size(); ++i) line.append(i || withPath ? " " : "").append(c.args[i]);
      lines.push_back(std::move(line));
    }
    return lines;
  }

  mutable std::mutex lock;
  std::vector<Call> made;
  Answer answer;
};

}  // namespace quillmar::test
