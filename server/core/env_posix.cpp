/*
 * Reads one variable through getenv and copies it at once, telling unset from empty.
 */
#include <cstdlib>

#include "core/env_variable.h"

namespace vinu::platform {

std::optional<std::string> EnvironmentVariable(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace vinu::platform
