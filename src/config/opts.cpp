// Placeholder until the options decoder lands.
#include "config/opts.hpp"

namespace quillmar {

Opts Opts::from(const nlohmann::json*) { return {}; }
bool jsonTrue(const nlohmann::json* value) { return value && value->is_boolean() && value->get<bool>(); }

}  // namespace quillmar
