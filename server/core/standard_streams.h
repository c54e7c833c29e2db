// Standard input, output and error carry bytes unchanged on every system, and
// the command line reaches a program as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace vinu {

// Windows' C runtime opens the standard streams in text mode, which writes
// every "\n" as "\r\n" (keys and settings printed by a program would differ
// from Linux and from what scripts parse). Every program calls this first;
// nothing to do on POSIX.
void UseBinaryStandardStreams();

// The program's arguments after its own name, as UTF-8. POSIX: argv as it
// is. Windows: argv is in the system's code page, which cannot spell every
// path; the arguments are taken from the UTF-16 command line instead.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace vinu
