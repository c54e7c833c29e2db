#include "messenger/hub.h"

#include <mutex>

#include "core/crypto.h"
#include "core/encoding.h"
#include "messenger/call_frames.h"

namespace vinu::messenger {

hub::hub(hubConfig config, const Clock& clock)
    : clock_(clock),
      mode_(std::move(config.mode)),
      readLimit_(config.readLimit),
      nonceTTLSec_(config.nonceTTLSec > 0 ? config.nonceTTLSec : 30),
      admin_(config.admin),
      openEnrollment_(config.members.empty()) {
  if (admin_) {
    adminB64_ = Base64Encode(*admin_);
    members_[adminB64_] = *admin_;
  }
  for (const auto& key : config.members) members_[Base64Encode(key)] = key;
}

void hub::rememberChallenge(const void* conn, pendingChallenge challenge) {
  std::unique_lock lock(mu_);
  pending_[conn] = std::move(challenge);
}

std::optional<pendingChallenge> hub::takeChallenge(const void* conn) {
  std::unique_lock lock(mu_);
  auto it = pending_.find(conn);
  if (it == pending_.end()) return std::nullopt;
  pendingChallenge c = std::move(it->second);
  crypto::SecureWipe(it->second.nonce);
  pending_.erase(it);
  return c;
}

void hub::dropPending(const void* conn) {
  std::unique_lock lock(mu_);
  if (auto it = pending_.find(conn); it != pending_.end()) {
    crypto::SecureWipe(it->second.nonce);
    pending_.erase(it);
  }
}

bool hub::consumeNonce(const std::string& nonceKey, std::int64_t timestamp) {
  std::unique_lock lock(mu_);
  return seenNonce_.try_emplace(nonceKey, timestamp).second;
}

bool hub::authorize(const std::string& keyText, const PublicKey& key, bool callOnly) {
  std::unique_lock lock(mu_);
  if (revoked_.contains(keyText)) return false;
  // The access store's lock is taken under ours: the one place the two nest.
  if (access_ != nullptr && !access_->authorize(keyText, !callOnly)) return false;
  if (auto it = members_.find(keyText); it != members_.end()) return crypto::ConstantTimeEqual(it->second, key);
  if (openEnrollment_) {
    members_[keyText] = key;
    return true;
  }
  return false;
}

bool hub::hasMember(std::string_view keyText) const {
  std::shared_lock lock(mu_);
  return members_.contains(keyText);
}

bool hub::isRevoked(std::string_view keyText) const {
  std::shared_lock lock(mu_);
  return revoked_.contains(keyText);
}

void hub::addMember(const PublicKey& key) {
  const std::string keyText = Base64Encode(key);
  if (access_ != nullptr && !access_->setMember(keyText, true)) return;
  std::unique_lock lock(mu_);
  revoked_.erase(keyText);
  members_[keyText] = key;
}

void hub::markRevoked(const std::string& keyText) {
  std::unique_lock lock(mu_);
  revoked_[keyText] = true;
  members_.erase(keyText);
}

void hub::enterMember(const std::string& keyText, const PublicKey& key) {
  std::unique_lock lock(mu_);
  members_[keyText] = key;
}

clientRef hub::revokeMember(const std::string& keyText) {
  if (access_ != nullptr && !access_->setMember(keyText, false)) return nullptr;
  if (mail_ != nullptr) mail_->revoke(keyText);
  // The push lock and ours are taken one after the other, never together.
  if (push_ != nullptr) push_->forget(keyText);
  clientRef rec, call;
  {
    std::unique_lock lock(mu_);
    revoked_[keyText] = true;
    members_.erase(keyText);
    pushTok_.erase(keyText);
    if (auto it = callClients_.find(keyText); it != callClients_.end()) {
      call = it->second;
      callSessions_.erase(call->session);
      callClients_.erase(it);
    }
    callHellos_.erase(keyText);
    if (auto it = clients_.find(keyText); it != clients_.end()) {
      rec = it->second;
      sessions_.erase(rec->session);
      clients_.erase(it);
    }
  }
  // The call connection is cut here; the chat one is left to the caller,
  // which decides how it is told.
  if (call) {
    call->stop();
    callFanout(keyText, EncodeCallLeft(keyText));
  }
  return rec;
}

std::vector<clientRef> hub::attach(const clientRef& rec) {
  clientRef replaced;
  std::vector<clientRef> others;
  {
    std::unique_lock lock(mu_);
    auto& slot = clients_[rec->pubB64];
    if (slot) {
      sessions_.erase(slot->session);
      replaced = slot;
    }
    slot = rec;
    sessions_[rec->session] = rec->pubB64;
    others.reserve(clients_.size());
    for (const auto& [key, c] : clients_) {
      if (c != rec) others.push_back(c);
    }
  }
  if (replaced && replaced->connId() != rec->connId()) replaced->closeWith(4001, "replaced");
  return others;
}

std::vector<clientRef> hub::detach(const clientRef& rec) {
  std::vector<clientRef> remaining;
  std::unique_lock lock(mu_);
  sessions_.erase(rec->session);
  auto it = clients_.find(rec->pubB64);
  if (it == clients_.end() || it->second != rec) return remaining;
  clients_.erase(it);
  remaining.reserve(clients_.size());
  for (const auto& [key, c] : clients_) remaining.push_back(c);
  return remaining;
}

std::optional<std::string> hub::lookupSession(std::string_view token) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> hub::lookupCallSession(std::string_view token) const {
  std::shared_lock lock(mu_);
  auto it = callSessions_.find(token);
  if (it == callSessions_.end()) return std::nullopt;
  return it->second;
}

hub::callRegistration hub::registerCall(const clientRef& rec) {
  callRegistration out;
  std::unique_lock lock(mu_);
  auto it = callClients_.find(rec->pubB64);
  if (it != callClients_.end()) {
    out.replaced = it->second;
    callSessions_.erase(out.replaced->session);
  } else if (callClients_.size() >= kCallDevices) {
    return out;
  }
  out.admitted = true;
  callClients_[rec->pubB64] = rec;
  callSessions_[rec->session] = rec->pubB64;
  // A device that comes back must announce itself again.
  callHellos_.erase(rec->pubB64);
  out.hellos.reserve(callHellos_.size());
  for (const auto& [key, hello] : callHellos_) out.hellos.push_back(hello);
  return out;
}

bool hub::unregisterCall(const clientRef& rec) {
  std::unique_lock lock(mu_);
  callSessions_.erase(rec->session);
  auto it = callClients_.find(rec->pubB64);
  if (it == callClients_.end() || it->second != rec) return false;
  callClients_.erase(it);
  callHellos_.erase(rec->pubB64);
  return true;
}

bool hub::isCurrentCall(const clientRef& rec) const {
  std::shared_lock lock(mu_);
  auto it = callClients_.find(rec->pubB64);
  return it != callClients_.end() && it->second == rec;
}

bool hub::storeHello(const clientRef& rec, std::string hello) {
  std::unique_lock lock(mu_);
  auto it = callClients_.find(rec->pubB64);
  if (it == callClients_.end() || it->second != rec) return false;
  callHellos_[rec->pubB64] = std::move(hello);
  return true;
}

void hub::callFanout(std::string_view exceptKeyText, std::string_view frame) {
  std::vector<clientRef> targets;
  {
    std::shared_lock lock(mu_);
    targets.reserve(callClients_.size());
    for (const auto& [key, c] : callClients_) {
      if (key != exceptKeyText) targets.push_back(c);
    }
  }
  for (const auto& c : targets) c->enqueue(frame);
}

bool hub::sendCall(std::string_view keyText, std::string_view frame) {
  clientRef target = currentCall(keyText);
  return target && target->enqueue(frame);
}

clientRef hub::currentCall(std::string_view keyText) const {
  std::shared_lock lock(mu_);
  auto it = callClients_.find(keyText);
  return it == callClients_.end() ? nullptr : it->second;
}

std::size_t hub::callCount() const {
  std::shared_lock lock(mu_);
  return callClients_.size();
}

void hub::setPush(const std::string& keyText, std::string endpoint) {
  std::unique_lock lock(mu_);
  pushTok_[keyText] = std::move(endpoint);
}

std::string hub::pushToken(std::string_view keyText) const {
  std::shared_lock lock(mu_);
  auto it = pushTok_.find(keyText);
  return it == pushTok_.end() ? std::string() : it->second;
}

void hub::fanout(std::string_view exceptKeyText, std::string_view frame) {
  std::vector<clientRef> targets;
  {
    std::shared_lock lock(mu_);
    targets.reserve(clients_.size());
    for (const auto& [key, c] : clients_) {
      if (exceptKeyText.empty() || key != exceptKeyText) targets.push_back(c);
    }
  }
  for (const auto& c : targets) c->enqueue(frame);
}

bool hub::sendTo(std::string_view keyText, std::string_view frame) {
  clientRef target = current(keyText);
  return target && target->enqueue(frame);
}

clientRef hub::current(std::string_view keyText) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(keyText);
  return it == clients_.end() ? nullptr : it->second;
}

void hub::gc() {
  if (mail_ != nullptr) mail_->gc();
  const std::int64_t cutoff = clock_.UnixSeconds() - nonceTTLSec_;
  std::unique_lock lock(mu_);
  std::erase_if(seenNonce_, [cutoff](const auto& kv) { return kv.second < cutoff; });
}

std::size_t hub::pendingCount() const {
  std::shared_lock lock(mu_);
  return pending_.size();
}

std::size_t hub::nonceCount() const {
  std::shared_lock lock(mu_);
  return seenNonce_.size();
}

std::size_t hub::clientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

}  // namespace vinu::messenger
