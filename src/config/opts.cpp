// Placeholder until the options decoder lands (jsonTrue is final).
#include "config/opts.hpp"

namespace quillmar {

Opts Opts::from(const nlohmann::json*) { return {}; }

bool jsonTrue(const nlohmann::json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  return value->is_number() && value->get<double>() == 1.0;
}

}  // namespace quillmar
