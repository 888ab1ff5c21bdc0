#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace quillmar {

// A reply of the control protocol: a JSON object with "ok" and, when "ok" is false, "error".
using Reply = nlohmann::json;

// The refusal of an engine command that the daemon's stop overtook.
inline constexpr char HELPER_STOPPING[] = "Helper stopping";

inline Reply okReply() { return Reply{{"ok", true}}; }
inline Reply refusal(std::string_view error) { return Reply{{"ok", false}, {"error", error}}; }

}  // namespace quillmar
