#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillmar {

// Appends one line to the daemon log (standard error): "2025-01-31T23:59:59Z message\n".
// One write per line, so lines from different threads never mix.
void log(std::string_view message);

// The line `log` writes for `message` at `when`, line feed included.
std::string logLine(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace quillmar
