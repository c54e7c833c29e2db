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

// A new room's key set as the texts that are printed and encoded: room hash
// (lower-case hex), administrator public and private key, invite root key and
// invite DH public key (standard base64). The private texts are wiped when the
// record goes.
struct RoomKeyTexts {
  std::string roomHash;
  std::string adminPub;
  std::string adminPriv;  // empty for keys given with -emit-join
  std::string root;
  std::string dh;

  RoomKeyTexts() = default;
  RoomKeyTexts(RoomKeyTexts&&) = default;
  RoomKeyTexts& operator=(RoomKeyTexts&&) = default;
  ~RoomKeyTexts();
};

// Every key comes from the random source: the Ed25519 seed, then the invite
// root key, then the X25519 private key, whose public half alone is kept. A
// failing source gives "random source failed".
Result<RoomKeyTexts> GenerateRoomKeys(const RandomSource& random);

// Runs the program on args (without the program name), printing to out and
// err, and returns its exit status: 0 done, 1 failed, 2 bad command line.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const RandomSource& random);

}  // namespace vinu::keygen
