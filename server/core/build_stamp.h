// Texts fixed when the programs are built: the package version, the short source
// revision and the build time (RFC 3339, UTC).
#pragma once

#include <string_view>

namespace vinu::build {
extern const std::string_view Version;
extern const std::string_view Commit;
extern const std::string_view BuiltAt;
}  // namespace vinu::build
