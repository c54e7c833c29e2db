// Texts fixed when the programs are built: the package version, the short source
// revision and the build time (RFC 3339, UTC).
#pragma once

#include <string>
#include <string_view>

namespace vinu::build {
extern const std::string_view Version;
extern const std::string_view Commit;
extern const std::string_view BuiltAt;
}  // namespace vinu::build

namespace vinu::build {
// "<program> <version> commit=<commit> built=<time>\n", the "-version" line of
// every program.
inline std::string VersionLine(std::string_view program) {
  std::string line;
  line.append(program).append(" ").append(Version).append(" commit=").append(Commit).append(" built=")
      .append(BuiltAt).append("\n");
  return line;
}
}  // namespace vinu::build
