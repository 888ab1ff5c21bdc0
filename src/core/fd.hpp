#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/outcome.hpp"

namespace quillmar {

// An owned file descriptor, closed with its owner; -1 holds none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_;
};

// Writes all of `bytes`, retrying after interruptions and short writes; the failure says why.
Outcome<> writeAll(int fd, std::string_view bytes);

// Reads until end of file (or an error) and returns what arrived.
std::string readAll(int fd);

}  // namespace quillmar
