// The room's live state: connected devices (one connection per key), their
// session tokens, admitted and revoked keys, pending challenges and used nonces.
//
// One read/write lock guards every table. It is never held while frames are
// queued to connections: targets are collected under the lock and served after
// it is released, so a slow device can stall neither the hub nor the sender.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "messenger/client_conn.h"
#include "messenger/settings.h"

namespace vinu::messenger {

// What admission needs from the persistent access state, when one is kept.
class accessHooks {
 public:
  virtual ~accessHooks() = default;
  // Whether the device may connect; with allowDemo an unknown device may be
  // enrolled on the spot when the policy allows it.
  virtual bool authorize(std::string_view keyText, bool allowDemo) = 0;
  // Sets a device approved or revoked; false when the change was not made.
  virtual bool setMember(std::string_view keyText, bool approved) = 0;
};

// What the hub needs from the offline mailbox.
// What the hub needs of the push state: a revoked device's muted tags and
// last push time go with it.
class pushHooks {
 public:
  virtual ~pushHooks() = default;
  virtual void forget(std::string_view keyText) = 0;
};

class mailHooks {
 public:
  virtual ~mailHooks() = default;
  // Erases every queued frame from or to the key.
  virtual void revoke(std::string_view keyText) = 0;
  // Removes expired frames.
  virtual void gc() = 0;
};

struct pendingChallenge {
  std::array<std::uint8_t, 32> nonce{};
  std::string nonceB64;
  TimePoint expiresAt;
};

struct hubConfig {
  std::string mode;
  std::optional<PublicKey> admin;
  std::vector<PublicKey> members;
  std::int64_t readLimit = 0;
  std::int64_t nonceTTLSec = 30;  // 0 or less counts as 30
};

class hub {
 public:
  hub(hubConfig config, const Clock& clock);

  // Set once at start, before serving.
  void setAccess(accessHooks* access) { access_ = access; }
  void setMail(mailHooks* mail) { mail_ = mail; }
  void setPushState(pushHooks* push) { push_ = push; }
  accessHooks* access() const { return access_; }
  mailHooks* mail() const { return mail_; }

  const std::string& mode() const { return mode_; }
  std::int64_t readLimit() const { return readLimit_; }
  const std::string& adminB64() const { return adminB64_; }
  const std::optional<PublicKey>& admin() const { return admin_; }

  // Handshake support.
  void rememberChallenge(const void* conn, pendingChallenge challenge);
  std::optional<pendingChallenge> takeChallenge(const void* conn);
  void dropPending(const void* conn);
  bool consumeNonce(const std::string& nonceKey, std::int64_t timestamp);

  // Admission and membership.
  bool authorize(const std::string& keyText, const PublicKey& key, bool callOnly = false);
  bool hasMember(std::string_view keyText) const;
  bool isRevoked(std::string_view keyText) const;
  void addMember(const PublicKey& key);
  clientRef revokeMember(const std::string& keyText);
  // Marks a key revoked and forgets it as a member (loading the access state).
  void markRevoked(const std::string& keyText);
  void enterMember(const std::string& keyText, const PublicKey& key);

  // Connections and delivery.
  std::vector<clientRef> attach(const clientRef& rec);
  std::vector<clientRef> detach(const clientRef& rec);
  std::optional<std::string> lookupSession(std::string_view token) const;
  // The device of a live call connection's session token.
  std::optional<std::string> lookupCallSession(std::string_view token) const;

  // The call channel. registerCall makes rec its device's current call
  // connection unless 32 other devices hold one; the device's old hello is
  // forgotten, and the others' hellos are handed back to be sent to it.
  static constexpr std::size_t kCallDevices = 32;
  struct callRegistration {
    bool admitted = false;
    clientRef replaced;  // the device's previous call connection, to be closed
    std::vector<std::string> hellos;
  };
  callRegistration registerCall(const clientRef& rec);
  // Forgets rec's session and, when rec is still current, the device's call
  // connection and hello; true in that case.
  bool unregisterCall(const clientRef& rec);
  bool isCurrentCall(const clientRef& rec) const;
  // Keeps the hello as the device's own while rec is current; false otherwise.
  bool storeHello(const clientRef& rec, std::string hello);
  // Queues the frame on every call connection but the one of exceptKeyText.
  void callFanout(std::string_view exceptKeyText, std::string_view frame);
  // Queues the frame on the device's call connection; false when it has none.
  bool sendCall(std::string_view keyText, std::string_view frame);
  clientRef currentCall(std::string_view keyText) const;
  std::size_t callCount() const;
  void setPush(const std::string& keyText, std::string endpoint);
  std::string pushToken(std::string_view keyText) const;
  void fanout(std::string_view exceptKeyText, std::string_view frame);
  bool sendTo(std::string_view keyText, std::string_view frame);
  clientRef current(std::string_view keyText) const;

  // One clean-up round: expired mailbox frames, then used nonces older than the
  // retention.
  void gc();

  std::size_t pendingCount() const;
  std::size_t nonceCount() const;
  std::size_t clientCount() const;

 private:
  const Clock& clock_;
  accessHooks* access_ = nullptr;
  mailHooks* mail_ = nullptr;
  pushHooks* push_ = nullptr;
  std::string mode_;
  std::int64_t readLimit_;
  std::int64_t nonceTTLSec_;
  std::optional<PublicKey> admin_;
  std::string adminB64_;
  bool openEnrollment_;

  mutable std::shared_mutex mu_;
  std::map<std::string, clientRef, std::less<>> clients_;
  std::map<const void*, pendingChallenge> pending_;
  std::map<std::string, std::string, std::less<>> sessions_;
  // The call channel: each device's current call connection, its last
  // accepted hello as forwarded, and the session tokens of live call
  // connections. Never mixed with the chat maps above.
  std::map<std::string, clientRef, std::less<>> callClients_;
  std::map<std::string, std::string, std::less<>> callHellos_;
  std::map<std::string, std::string, std::less<>> callSessions_;
  std::map<std::string, PublicKey, std::less<>> members_;
  std::map<std::string, std::string, std::less<>> pushTok_;
  std::map<std::string, std::int64_t, std::less<>> seenNonce_;
  std::map<std::string, bool, std::less<>> revoked_;
};

}  // namespace vinu::messenger
