#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "config/opts.hpp"

namespace quillmar {

// The sing-box configuration document for one connection.
nlohmann::json buildConfig(const std::string& host, std::int64_t port, const std::string& user,
                           const std::string& pass, const Opts& o);

}  // namespace quillmar
