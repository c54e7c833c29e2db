// One variable of the process environment as UTF-8 text. Internal to the
// core: env_posix.cpp reads it as it is, env_windows.cpp through the wide
// environment (the narrow one is in the local code page, not UTF-8).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vinu::platform {

std::optional<std::string> EnvironmentVariable(std::string_view name);

}  // namespace vinu::platform
