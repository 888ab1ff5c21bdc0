#pragma once

#include <exception>
#include <string>

namespace quillmar {

// The daemon's error value: only a message, which is also its textual form.
struct HelperError : std::exception {
  explicit HelperError(std::string message) : description(std::move(message)) {}
  const char* what() const noexcept override { return description.c_str(); }

  std::string description;
};

}  // namespace quillmar
