// Limits of the running process that the servers adjust at start.
#pragma once

namespace vinu {

// Raises the soft limit of open files to the hard limit, so that thousands of
// clients can stay connected: the soft limit is often 1024 while the hard limit
// allows far more. Best effort: where the limit cannot be read or raised the
// process goes on with what it has.
void RaiseOpenFileLimit();

}  // namespace vinu
