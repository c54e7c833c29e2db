// Standard input, output and error carry bytes unchanged on every system.
#pragma once

namespace vinu {

// Windows' C runtime opens the standard streams in text mode, which writes
// every "\n" as "\r\n" (keys and settings printed by a program would differ
// from Linux and from what scripts parse). Every program calls this first;
// nothing to do on POSIX.
void UseBinaryStandardStreams();

}  // namespace vinu
