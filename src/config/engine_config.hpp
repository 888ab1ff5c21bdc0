#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "config/opts.hpp"

namespace quillmar {

// The address of the engine's tun interface; it is how the interface is found once it is up.
inline constexpr char TUN_ADDRESS[] = "172.19.0.1";

// The engine's configuration document (what cfg.json holds) for one connection.
nlohmann::json engineConfig(const std::string& host, std::int64_t port, const std::string& user,
                            const std::string& pass, const Opts& o);

}  // namespace quillmar
