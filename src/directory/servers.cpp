// Placeholder until the server-list client lands.
#include "directory/servers.hpp"

namespace quillmar {

void initHttp() {}
std::optional<nlohmann::json> ServerDirectory::fetchServers(const std::string&) { return std::nullopt; }

}  // namespace quillmar
