#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "firewall/firewall.hpp"

namespace quillmar::test {

// A packet filter whose next step fails, or first takes its time, once, when asked. Every step
// is counted at its start and at its end, so that an observer knows whether one ran while it
// looked: `generation` is odd while a step runs, and `lastSucceeded` is the generation at the start
// of the last step that worked.
class FaultyFilter final : public firewall::Backend {
 public:
  explicit FaultyFilter(std::unique_ptr<firewall::Backend> real) : real(std::move(real)) {}

  Outcome<> load(const firewall::Rules& rules) override {
    return step([&] { return real->load(rules); });
  }
  Outcome<> remove() override {
    return step([&] { return real->remove(); });
  }

  // Set from the thread that runs the steps, or while none runs.
  void nextFails() { failNext = true; }
  void nextTakes(std::chrono::milliseconds pause) { pauseNext = pause; }
  void noFault() {
    failNext = false;
    pauseNext = std::chrono::milliseconds(0);
  }

  std::atomic<long> generation{0};
  std::atomic<long> lastSucceeded{-1};
  std::atomic<bool> lastFailed{false};

 private:
  Outcome<> step(const std::function<Outcome<>()>& run) {
    const long started = ++generation;
    std::this_thread::sleep_for(pauseNext);
    const Outcome<> outcome = failNext ? Outcome<>(Failure{"injected failure"}) : run();
    noFault();
    if (outcome) lastSucceeded = started;
    lastFailed = !outcome;
    ++generation;
    return outcome;
  }

  std::unique_ptr<firewall::Backend> real;
  bool failNext = false;
  std::chrono::milliseconds pauseNext{0};
};

}  // namespace quillmar::test
