#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace quillmar::test {

// While it lives, the lines `log` writes are kept here instead of going to the log they would go to
// otherwise; that one has them again once it is gone. One at a time per test.
class LogCapture final : public LogDestination {
 public:
  LogCapture() { previous = logTo(this); }  // once its members are there for the lines kept
  ~LogCapture() { logTo(previous); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far, in order, time stamps and line feeds included.
  std::string text() const {
    const std::lock_guard g(mutex);
    return lines;
  }

  bool write(std::string_view line) override {
    const std::lock_guard g(mutex);
    lines.append(line);
    return true;  // kept from standard error too
  }
  void writeEarlier(const std::vector<std::string>& earlier) override {
    const std::lock_guard g(mutex);
    for (const std::string& line : earlier) lines.append(line);
  }

 private:
  LogDestination* previous = nullptr;
  mutable std::mutex mutex;
  std::string lines;
};

}  // namespace quillmar::test
