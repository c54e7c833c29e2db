// The messenger announces its room to the room directory: a registration signed
// with the administrator's key, once at start and then every five minutes, so
// that clients find the room's public endpoint by its hash. The directory
// forgets a room after seven minutes without one, so a single lost beat never
// takes the room offline.
//
// Best effort throughout: nothing is logged, no answer is read, and a beat that
// fails is simply followed by the next one. A heartbeat that cannot be set up
// (no key, no endpoint, an unusable CA file) never runs, and the rest of the
// messenger does not notice.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/http/client.h"
#include "core/http/runtime.h"
#include "messenger/settings.h"

namespace vinu::messenger {

constexpr std::chrono::seconds kHeartbeatPeriod{300};
// Connection, request, answer head and body together: a directory that hangs
// costs one beat at most this long.
constexpr std::chrono::seconds kHeartbeatTimeout{5};

constexpr std::string_view kRegisterPath = "/api/v1/rooms/register";

// What the heartbeat is told, as the environment gives it.
struct heartbeatConfig {
  std::string discoveryUrl;      // DISCOVERY_URL
  std::string roomHash;          // ROOM_HASH
  std::string adminPrivKeyB64;   // ADMIN_PRIVKEY_B64: seed followed by public key
  std::string adminPubKeyB64;    // ADMIN_PUBKEY_B64, sent as it stands
  std::string publicEndpoint;    // PUBLIC_ENDPOINT
  std::string discoveryTlsCaFile;  // DISCOVERY_TLS_CA_FILE
  http::Duration timeout = kHeartbeatTimeout;
};

heartbeatConfig HeartbeatConfig(const settings& s);

// The directory's registration URL: the base with every trailing "/" removed,
// then the registration path, so "http://d/" and "http://d//" both give
// exactly one "/" before "api".
std::string registerUrl(std::string_view discoveryUrl);

// The client for the directory: whole-request time-out, redirects never
// followed. With a CA file it trusts only the certificates in that file (an
// unreadable file is an error, one without any certificate the error "invalid
// discovery TLS CA"); without one, the system's roots.
Result<http::Client> discoveryHTTPClient(const std::string& caFile, http::Duration timeout);

class discoveryHeartbeat : public std::enable_shared_from_this<discoveryHeartbeat> {
 public:
  // Checks the key and endpoint and builds the client; an error means the
  // heartbeat must not run.
  static Result<std::shared_ptr<discoveryHeartbeat>> Make(const heartbeatConfig& config, const Clock& clock);
  ~discoveryHeartbeat();
  discoveryHeartbeat(const discoveryHeartbeat&) = delete;
  discoveryHeartbeat& operator=(const discoveryHeartbeat&) = delete;

  // The registration of one beat, signed at the clock's current second.
  Result<http::ClientRequest> beatRequest() const;
  // Sends one beat without waiting for it. Skipped (false) while the previous
  // beat is still in flight, so there is never more than one; that one ends
  // within the client's time-out. Also false when the request cannot be built.
  bool beat(http::Runtime& runtime);
  bool busy() const { return busy_.load(); }

  // One beat now and one every period after; the timer stops the ticker.
  [[nodiscard]] http::Timer Start(http::Runtime& runtime, http::Duration period = kHeartbeatPeriod);

 private:
  discoveryHeartbeat(const heartbeatConfig& config, const Clock& clock, http::Client client,
                     const crypto::ed25519::PrivateKey& key);

  const Clock& clock_;
  http::Client client_;
  crypto::ed25519::PrivateKey key_;
  std::string url_;
  std::string roomHash_;
  std::string adminPubKeyB64_;
  std::string publicEndpoint_;
  std::atomic<bool> busy_{false};
};

// The task as start-up runs it: nothing unless DISCOVERY_URL and ROOM_HASH are
// both set and the heartbeat can be set up; otherwise a beat now and every
// period. The returned timer (inactive when nothing runs) stops it.
[[nodiscard]] http::Timer RunDiscoveryHeartbeat(const heartbeatConfig& config, http::Runtime& runtime,
                                                const Clock& clock, http::Duration period = kHeartbeatPeriod);

}  // namespace vinu::messenger
