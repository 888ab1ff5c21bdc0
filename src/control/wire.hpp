#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillmar {

inline constexpr char LINE_END = '\n';

// One line of the control protocol: `value` as compact JSON and a line feed, or "{}" and a line
// feed when it cannot be serialised (text that is not UTF-8, say).
std::string wireLine(const nlohmann::json& value);

// The request in what a connection received: the first non-empty piece between line feeds.
std::string_view firstLine(std::string_view received);

}  // namespace quillmar
