// The directory's settings: environment variables read once at start.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "discovery/directory.h"

namespace vinu::discovery {

struct settings {
  std::string listenAddr = ":8081";
  std::chrono::seconds replayWindow{30};
  std::size_t maxRooms = kDefaultMaxRooms;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  bool tls() const { return !tlsCertFile.empty(); }
};

// Whole seconds from a variable: white space trimmed; anything that is not a
// decimal integer greater than 0 (or too large to be a duration) gives the
// default.
std::chrono::seconds envSeconds(const Environment& env, std::string_view name, std::chrono::seconds fallback);

// "MAX_ROOMS", the cap of the room table, is read the same way; a value above
// 100,000,000 (tens of gigabytes of rooms) is taken for a mistake and gives the
// default too.
//
// Fails with "TLS_CERT_FILE and TLS_KEY_FILE must both be set" when exactly one
// of the two is set.
Result<settings> LoadSettings(const Environment& env);

}  // namespace vinu::discovery
