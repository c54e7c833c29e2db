/*
 * Reads one variable through _wgetenv, converting the name to wide text and the value back.
 */
#include <cstdlib>

#include "core/env_variable.h"
#include "core/windows_text.h"

namespace vinu::platform {

std::optional<std::string> EnvironmentVariable(std::string_view name) {
  const wchar_t* v = ::_wgetenv(windows::Wide(name).c_str());
  if (v == nullptr) return std::nullopt;
  return windows::Narrow(v);
}

}  // namespace vinu::platform
