// Limits of the running process that the servers adjust at start.
#pragma once

namespace vinu {

// Raises the soft limit of open files to the hard limit, so that thousands of
// clients can stay connected: the soft limit is often 1024 while the hard limit
// allows far more. Best effort: where the limit cannot be read or raised the
// process goes on with what it has.
void RaiseOpenFileLimit();

// Lowers the calling thread's scheduling priority by `steps` (nice values on
// Linux), for threads doing best-effort work that must yield the processor to
// the ones serving connections. Best effort as well.
void LowerThreadPriority(int steps);

// The processors the calling thread may run on (a process started with a
// restricted set, by taskset, a container's cpuset or a service manager,
// has fewer than the machine), at least 1. Runtimes that start a thread per
// processor size themselves by it: threads beyond it only wait for each
// other.
unsigned UsableProcessors();

}  // namespace vinu
