// The -verify-update operation: checks a new release package against the
// release keys this build trusts before anything of it runs.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace vinu::home {

// home.json must read, the build must trust at least one key, the package must
// verify. Prints one line naming the version and the number of files.
Result<void> verifyUpdate(const std::string& configPath, const std::string& packageRoot, std::string_view trustBundle,
                          const Clock& clock, std::ostream& out);

}  // namespace vinu::home
