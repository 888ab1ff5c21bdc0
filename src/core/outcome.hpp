#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillmar {

// Why something did not happen, in words fit for the daemon log.
struct Failure {
  std::string message;
};

// Why a command was refused, in the words the user reads (core/tunnel_status.hpp has them all).
struct Refusal {
  std::string message;
};

// What a step below the reply layer gives back: its value, or the `E` that stopped it.
// `Outcome<>` is a step that yields nothing but may fail.
template <class T = void, class E = Failure>
class Outcome {
 public:
  Outcome(T value) : state(std::move(value)) {}
  Outcome(E failure) : state(std::move(failure)) {}

  explicit operator bool() const { return std::holds_alternative<T>(state); }
  T& operator*() { return std::get<T>(state); }
  const T& operator*() const { return std::get<T>(state); }
  T* operator->() { return &std::get<T>(state); }
  const T* operator->() const { return &std::get<T>(state); }
  // The reason; only for an outcome that failed.
  const std::string& error() const { return std::get<E>(state).message; }

 private:
  std::variant<T, E> state;
};

template <class E>
class Outcome<void, E> {
 public:
  Outcome() = default;
  Outcome(E failure) : failure(std::move(failure)) {}

  explicit operator bool() const { return !failure; }
  const std::string& error() const { return failure->message; }

 private:
  std::optional<E> failure;
};

// What a command of the tunnel answers: its value, or the refusal the user reads.
template <class T = void>
using Answer = Outcome<T, Refusal>;

}  // namespace quillmar
