// -backup and -restore: a consistent backup of a stopped installation, and a
// restore into a new protected folder that the restoring computer's own
// vinu-home can start at once. The password comes from standard input.
#pragma once

#include <string>

#include "core/error.h"
#include "home/snapshots/snapshots.h"

namespace vinu::home {

// The password line: at most 1026 bytes up to the first "\n" (or the end of
// the input), without that "\n" and one "\r" before it; 12 to 1024 bytes.
// The caller wipes the result.
Result<std::string> backupPassword();

// Backs up the data folder of the installation whose home.json is at
// configPath (which must lie in that folder) into a new file at output. The
// installation must be stopped.
Result<void> createSnapshot(const std::string& configPath, const std::string& output);

// Restores a backup into destination, a new folder, pointing its home.json at
// the restored files and at the backend programs in programDir. The backed-up
// installation must not be running on this computer.
Result<void> restoreSnapshot(const std::string& backupPath, const std::string& destination,
                             const std::string& programDir);

}  // namespace vinu::home
