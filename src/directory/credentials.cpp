// Placeholder until the credential unscrambler lands.
#include "directory/credentials.hpp"

namespace quillmar {

std::optional<Credentials> deobf(std::string_view, const ObfKey&) { return std::nullopt; }
std::int64_t num(const nlohmann::json*) { return 0; }

}  // namespace quillmar
