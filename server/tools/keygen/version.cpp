/*
 * Detects the version flag by exact match and writes the build line to a caller's stream.
 */
#include "tools/keygen/version.h"

#include <ostream>

#include "core/build_stamp.h"

namespace vinu::keygen {

bool wantVersion(std::span<const std::string> args) {
  // The empty test must come first: indexing an empty span is undefined.
  return !args.empty() && (args[0] == "-version" || args[0] == "--version");
}

void printVersion(std::ostream& out) {
  out << build::VersionLine("vinu-keygen");
}

}  // namespace vinu::keygen
