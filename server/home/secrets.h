// The room secrets file room.env: KEY=VALUE lines with the room's keys and the
// secrets derived from them that the backends need. Values are secrets; the
// record wipes them when it goes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::home {

inline constexpr std::string_view kRoomEnvFile = "room.env";
// The longest line, line end included.
inline constexpr std::size_t kMaxRoomEnvLine = 65536;

class roomSecrets {
 public:
  roomSecrets() = default;
  roomSecrets(const roomSecrets&) = default;
  roomSecrets(roomSecrets&&) = default;
  roomSecrets& operator=(const roomSecrets&) = default;
  roomSecrets& operator=(roomSecrets&&) = default;
  ~roomSecrets();

  // The value of a key, empty when absent.
  const std::string& Get(std::string_view key) const;
  bool Has(std::string_view key) const { return values.contains(key); }

  std::map<std::string, std::string, std::less<>> values;
};

// Reads and checks room.env: line syntax, the signing keys and the room hash,
// the invite keys, the call access key against the root key, the server mode.
// The first failure is returned.
Result<roomSecrets> readSecrets(const std::string& path);

// The call access key derived from the invite root key: SHA-256 of the label
// "VINU call access v1" followed by the 32 key bytes, in standard base64.
std::string CallAccessKeyB64(std::string_view inviteRootKey);

}  // namespace vinu::home
