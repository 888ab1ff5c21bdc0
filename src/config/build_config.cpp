// Placeholder until the configuration builder lands.
#include "config/build_config.hpp"

namespace quillmar {

nlohmann::json buildConfig(const std::string&, std::int64_t, const std::string&, const std::string&,
                           const Opts&) {
  return nlohmann::json::object();
}

}  // namespace quillmar
