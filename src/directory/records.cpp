#include "directory/records.hpp"

namespace quillmar {

std::optional<std::size_t> findLocation(const ServerList& list, const std::string& locId) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list.id(i) == locId) return i;
  return std::nullopt;
}

Outcome<Credentials> credentialsIn(const ServerList& list, const ObfKey& key) {
  if (!list.px()) return Failure{"the server list has no \"px\" text"};
  return deobf(*list.px(), key);
}

}  // namespace quillmar
