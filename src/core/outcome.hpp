#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillmar {

// Why something did not happen, in words fit for the daemon log, or for the user where the step
// says so.
struct Failure {
  std::string message;
};

// What a step below the reply layer gives back: its value, or the Failure that stopped it.
// `Outcome<>` is a step that yields nothing but may fail.
template <class T = void>
class Outcome {
 public:
  Outcome(T value) : state(std::move(value)) {}
  Outcome(Failure failure) : state(std::move(failure)) {}

  explicit operator bool() const { return std::holds_alternative<T>(state); }
  T& operator*() { return std::get<T>(state); }
  const T& operator*() const { return std::get<T>(state); }
  T* operator->() { return &std::get<T>(state); }
  const T* operator->() const { return &std::get<T>(state); }
  // The reason; only for an outcome that failed.
  const std::string& error() const { return std::get<Failure>(state).message; }

 private:
  std::variant<T, Failure> state;
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failure(std::move(failure)) {}

  explicit operator bool() const { return !failure; }
  const std::string& error() const { return failure->message; }

 private:
  std::optional<Failure> failure;
};

}  // namespace quillmar
