// vinu-keygen: creates a room's key set and its invitation code, or (with
// -emit-join) encodes the invitation of keys that already exist. It prints
// KEY=VALUE lines meant for the room secrets file and writes no key to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "core/error.h"

namespace vinu::keygen {

// Fills a buffer with cryptographically secure random bytes, or reports that
// the source failed. Tests give a fixed or failing source.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;
Result<void> SystemRandom(std::span<std::uint8_t> out);

// Runs the program on args (without the program name), printing to out and
// err, and returns its exit status: 0 done, 1 failed, 2 bad command line.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const RandomSource& random);

}  // namespace vinu::keygen
