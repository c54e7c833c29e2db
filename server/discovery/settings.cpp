#include "discovery/settings.h"

#include <optional>

#include "core/text.h"

namespace vinu::discovery {
namespace {

constexpr long long kMaxRoomsCeiling = 100'000'000;

// A decimal integer from 1 to max, white space trimmed; nothing otherwise.
std::optional<long long> envPositive(const Environment& env, std::string_view name, long long max) {
  long long n = 0;
  auto raw = env(name);
  if (!raw || !text::ParseInt64(text::TrimSpace(*raw), n) || n <= 0 || n > max) return std::nullopt;
  return n;
}

}  // namespace

std::chrono::seconds envSeconds(const Environment& env, std::string_view name, std::chrono::seconds fallback) {
  // Durations count nanoseconds in 64 bits; more seconds than that cannot be a
  // window and would wrap.
  constexpr long long kMaxSeconds = 9'223'372'036;
  auto n = envPositive(env, name, kMaxSeconds);
  return n ? std::chrono::seconds(*n) : fallback;
}

Result<settings> LoadSettings(const Environment& env) {
  settings s;
  if (auto addr = env("LISTEN_ADDR"); addr && !addr->empty()) s.listenAddr = *addr;
  s.replayWindow = envSeconds(env, "REPLAY_WINDOW_SEC", std::chrono::seconds(30));
  s.maxRooms = static_cast<std::size_t>(envPositive(env, "MAX_ROOMS", kMaxRoomsCeiling).value_or(kDefaultMaxRooms));
  s.tlsCertFile = env("TLS_CERT_FILE").value_or("");
  s.tlsKeyFile = env("TLS_KEY_FILE").value_or("");
  if (s.tlsCertFile.empty() != s.tlsKeyFile.empty()) return Fail("TLS_CERT_FILE and TLS_KEY_FILE must both be set");
  return s;
}

}  // namespace vinu::discovery
