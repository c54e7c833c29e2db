#include "messenger/access_api.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace vinu::messenger {
namespace {

struct accessRequest {
  std::string action;
  std::string pub;
  std::int64_t timestamp = 0;
  std::string nonce;
  std::string data;
  std::string signature;
  std::string proof;
};

struct accessParams {
  std::string token;
  std::string name;
  std::string target;
  std::int64_t minutes = 0;
  bool flag = false;  // "strict" for set_policy, "cascade" for set_cascade
};

// What process hands back: a refusal reason, or the answer and the hub calls
// to make once the lock is gone.
struct outcome {
  std::string refusal;
  std::string answer;
  std::string admit;   // key text to add as a member
  std::string revoke;  // key text to revoke
};

http::Response reply(http::Response& r, int status, std::string body) {
  r.status = status;
  r.body = std::move(body);
  r.body.push_back('\n');
  return std::move(r);
}

std::string errorBody(std::string_view reason) {
  json::Writer w;
  w.BeginObject().Member("error", reason).EndObject();
  return w.Take();
}

Result<accessRequest> decodeRequest(std::string_view body) {
  auto obj = json::ParseObject(body, {.mode = json::Mode::Strict});
  if (!obj) return Fail(obj.error());
  accessRequest q;
  json::ObjectReader r(*obj, json::Mode::Strict);
  r.Field("action", q.action)
      .Field("pub", q.pub)
      .Field("timestamp", q.timestamp)
      .Field("nonce", q.nonce)
      .Field("data_json", q.data)
      .Field("signature", q.signature)
      .Field("proof", q.proof);
  if (auto done = r.Finish(); !done) return Fail(done.error());
  if (q.data.size() > kAccessDataLimit) return Fail("data too long");
  if (q.nonce.size() < 16 || q.nonce.size() > 64 || q.nonce.find('\n') != std::string::npos) return Fail("bad nonce");
  return q;
}

Result<accessParams> decodeParams(std::string_view action, std::string_view data) {
  // Trailing text after the object is refused, unknown keys are not: clients
  // may send parameters this server does not use.
  auto obj = json::ParseObject(data, {.mode = json::Mode::Strict});
  if (!obj) return Fail(obj.error());
  accessParams p;
  bool strict = false;
  bool cascade = false;
  json::ObjectReader r(*obj, json::Mode::Lenient);
  r.Field("token", p.token)
      .Field("name", p.name)
      .Field("target", p.target)
      .Field("minutes", p.minutes)
      .Field("strict", strict)
      .Field("cascade", cascade);
  if (auto done = r.Finish(); !done) return Fail(done.error());
  p.flag = action == "set_cascade" ? cascade : strict;
  return p;
}

// Public key form, signature and the proof of knowing the call access key.
bool authentic(const accessRequest& q, const std::string& text) {
  auto pub = Base64Decode(q.pub);
  if (!pub || pub->size() != 32 || Base64Encode(*pub) != q.pub) return false;
  auto sig = Base64Decode(q.signature);
  if (!sig || !crypto::ed25519::Verify(*pub, AsBytes(text), *sig)) return false;
  return true;
}

bool proofValid(const accessRequest& q, const std::string& text, const settings& s) {
  auto key = Base64Decode(s.callsAccessKeyB64());
  if (!key) return false;
  bool ok = false;
  if (key->size() == 32) {
    auto proof = Base64Decode(q.proof);
    if (proof) {
      auto mac = crypto::HmacSha256(*key, AsBytes(text));
      ok = crypto::ConstantTimeEqual(mac, *proof);
      crypto::SecureWipe(mac);
    }
  }
  crypto::SecureWipe(*key);
  return ok;
}

const accessDevice* findDevice(const accessState& st, const std::string& pub) {
  auto it = st.devices.find(pub);
  return it == st.devices.end() ? nullptr : &it->second;
}

std::string statusText(const accessState& st, const std::string& pub, std::int64_t now) {
  const accessDevice* d = findDevice(st, pub);
  if (d == nullptr) return "unknown";
  if (d->status == "pending" && d->expires > 0 && d->expires <= now) return "expired";
  return d->status;
}

bool approved(const accessState& st, const std::string& pub) {
  const accessDevice* d = findDevice(st, pub);
  return d != nullptr && d->status == "approved";
}

bool mayInvite(const accessState& st, const std::string& pub) {
  return (!st.owner.empty() && st.owner == pub) || (st.cascade && approved(st, pub));
}

std::string statusObject(const accessState& st, const std::string& pub, std::int64_t now) {
  json::Writer w;
  w.BeginObject()
      .Member("status", statusText(st, pub, now))
      .Member("owner", !st.owner.empty() && st.owner == pub)
      .Member("strict", st.strict)
      .Member("owner_set", !st.owner.empty())
      .Member("cascade", st.cascade)
      .Member("can_invite", mayInvite(st, pub))
      .EndObject();
  return w.Take();
}

std::string listObject(const accessState& st, const std::string& pub) {
  const bool owner = !st.owner.empty() && st.owner == pub;
  json::Writer w;
  w.BeginObject().Key("devices").BeginArray();
  if (owner) {
    for (const auto& [_, d] : st.devices) WriteAccessDevice(w, d);
  }
  w.EndArray().Key("invites").BeginArray();
  for (const auto& [_, inv] : st.invites) {
    if (!owner && inv.issuer != pub) continue;
    accessInvite shown = inv;
    shown.hash.clear();  // the digest of a live token is not handed out
    WriteAccessInvite(w, shown);
  }
  w.EndArray().Member("strict", st.strict).Member("cascade", st.cascade).EndObject();
  return w.Take();
}

// The change of one action on the state; a refusal sets `refusal` and fails.
Result<void> change(accessState& st, const accessStore& store, const accessRequest& q, const accessParams& p,
                    const std::string& nonceKey, std::int64_t now, outcome& out) {
  auto refuse = [&](std::string reason) -> Result<void> {
    out.refusal = std::move(reason);
    return Fail("refused");
  };
  std::erase_if(st.nonces, [now](const auto& e) { return e.second < now; });
  if (st.nonces.size() >= kAccessMaxNonces) return refuse("capacity");
  st.nonces[nonceKey] = now + kAccessNonceTTLSec;

  const std::string& a = q.action;
  if (a == "claim") {
    const std::string& claim = store.claimHash();
    const bool open = st.owner.empty() && claim.size() == 64 && store.claimExpires() != 0 &&
                      store.claimExpires() >= now && p.token.size() <= 128;
    if (!open || !crypto::ConstantTimeEqual(AsBytes(digest(p.token)), AsBytes(claim))) return refuse("claim_invalid");
    st.owner = q.pub;
    st.devices[q.pub] =
        accessDevice{.pub = q.pub, .name = cleanName(p.name), .status = "approved", .requestedAt = now};
    out.answer = statusObject(st, q.pub, now);
    out.admit = q.pub;
    return {};
  }
  if (a == "request") {
    if (const accessDevice* d = findDevice(st, q.pub);
        d != nullptr && (d->status == "approved" || (d->status == "pending" && (d->expires == 0 || d->expires > now)))) {
      out.answer = statusObject(st, q.pub, now);
      if (d->status == "approved") out.admit = q.pub;
      return {};
    }
    if (st.devices.size() >= kAccessMaxDevices) return refuse("capacity");
    std::int64_t expires = 0;
    std::string invitedBy;
    const bool withToken = !p.token.empty();
    if (withToken) {
      auto it = st.invites.find(digest(p.token));
      if (it == st.invites.end()) return refuse("invite_invalid");
      accessInvite& inv = it->second;
      const bool issuerOk = inv.issuer.empty() || approved(st, inv.issuer);
      const bool chainOk = st.cascade || inv.issuer.empty() || inv.issuer == st.owner;
      if (inv.revoked || inv.expires <= now || !inv.usedBy.empty() || !issuerOk || !chainOk)
        return refuse("invite_invalid");
      inv.usedBy = q.pub;
      expires = inv.expires;
      invitedBy = inv.issuer;
    }
    const bool admitted = withToken ? st.cascade : !st.strict;
    st.devices[q.pub] = accessDevice{.pub = q.pub,
                                     .name = cleanName(p.name),
                                     .status = admitted ? "approved" : "pending",
                                     .requestedAt = now,
                                     .expires = expires,
                                     .invitedBy = invitedBy,
                                     .demo = !withToken};
    out.answer = statusObject(st, q.pub, now);
    if (admitted) out.admit = q.pub;
    return {};
  }
  if (a == "approve" || a == "reject" || a == "revoke_device") {
    auto it = st.devices.find(p.target);
    if (it == st.devices.end() || p.target == st.owner) return refuse("invalid_target");
    accessDevice& d = it->second;
    if (a == "approve") {
      if (d.status != "pending" || (d.expires > 0 && d.expires <= now)) return refuse("expired");
      d.status = "approved";
      d.expires = 0;
      d.demo = false;
      out.admit = p.target;
    } else {
      d.status = "revoked";
      out.revoke = p.target;
    }
    return {};
  }
  if (a == "set_policy") {
    st.strict = p.flag;
    return {};
  }
  if (a == "set_cascade") {
    st.cascade = p.flag;
    return {};
  }
  if (a == "create_invite") {
    if (p.minutes < 5 || p.minutes > 10'080) return refuse("expiry_invalid");
    std::erase_if(st.invites, [now](const auto& e) { return e.second.expires <= now; });
    if (st.invites.size() >= kAccessMaxInvites) return refuse("capacity");
    std::array<std::uint8_t, 32> tokenBytes{};
    std::array<std::uint8_t, 32> idBytes{};
    if (auto got = crypto::TryFillRandom(tokenBytes); !got) return Fail(got.error());
    if (auto got = crypto::TryFillRandom(idBytes); !got) return Fail(got.error());
    std::string token = Base64UrlEncode(tokenBytes);
    crypto::SecureWipe(tokenBytes);
    accessInvite inv{.issuer = q.pub, .id = Base64Encode(idBytes), .hash = digest(token), .expires = now + p.minutes * 60};
    json::Writer w;
    w.BeginObject().Member("token", token).Member("id", inv.id).Member("expires", inv.expires).EndObject();
    out.answer = w.Take();
    crypto::SecureWipe(token);
    st.invites[inv.hash] = inv;
    return {};
  }
  if (a == "revoke_invite") {
    const bool owner = st.owner == q.pub;
    bool marked = false;
    for (auto& [_, inv] : st.invites) {
      if (inv.id == p.target && (owner || inv.issuer == q.pub)) {
        inv.revoked = true;
        marked = true;
      }
    }
    if (!marked) return refuse("not_found");
    return {};
  }
  return refuse("invalid");
}

// Runs with the store's lock held.
outcome process(accessStore& store, const accessRequest& q, const accessParams& p, std::int64_t now) {
  outcome out;
  const accessState& st = store.state();
  const accessDevice* caller = findDevice(st, q.pub);
  if (caller != nullptr && caller->status == "revoked") return {.refusal = "revoked"};
  if (q.action == "status") return {.answer = statusObject(st, q.pub, now)};
  const bool isOwner = !st.owner.empty() && st.owner == q.pub;
  const bool callerApproved = caller != nullptr && caller->status == "approved";
  if (q.action == "list") {
    if (isOwner || (st.cascade && callerApproved)) return {.answer = listObject(st, q.pub)};
    return {.refusal = "owner_required"};
  }
  const bool delegated = (q.action == "create_invite" || q.action == "revoke_invite") && st.cascade && callerApproved;
  if (q.action != "request" && q.action != "claim" && !isOwner && !delegated) return {.refusal = "owner_required"};
  const std::string nonceKey = accessNonceKey(q.pub, q.nonce);
  if (st.nonces.contains(nonceKey)) return {.refusal = "replay"};

  out.answer = R"({"ok":true})";
  auto changed = store.mutate([&](accessState& s) { return change(s, store, q, p, nonceKey, now, out); });
  if (!changed) {
    // A refusal names itself; anything else (a save, the random source) is
    // the store failing.
    return {.refusal = out.refusal.empty() ? "storage" : out.refusal};
  }
  return out;
}

std::optional<PublicKey> keyOf(const std::string& text) {
  auto bytes = Base64Decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Every answer carries these two headers, whatever the check that gives it.
http::Response accessResponse() {
  http::Response r;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

}  // namespace

std::optional<http::Response> accessGate(accessStore* store, const Clock& clock) {
  http::Response r = accessResponse();
  // 1. No store, no API.
  if (store == nullptr) return reply(r, 404, errorBody("unsupported"));
  // 2. One window for the whole messenger; every request counts.
  if (store->countRequest(clock.UnixSeconds()) > kAccessRatePerSecond) return reply(r, 429, errorBody("capacity"));
  return std::nullopt;
}

http::Response handleAccess(accessStore* store, hub& h, const settings& s, const Clock& clock,
                            const http::Request& request) {
  if (auto answered = accessGate(store, clock)) return std::move(*answered);
  return handleAdmittedAccess(*store, h, s, clock, request);
}

http::Response handleAdmittedAccess(accessStore& store, hub& h, const settings& s, const Clock& clock,
                                    const http::Request& request) {
  http::Response r = accessResponse();
  // 3. The request record.
  auto body = http::LimitedBody(request, kAccessBodyLimit);
  if (!body) return reply(r, 400, errorBody("invalid"));
  auto q = decodeRequest(*body);
  if (!q) return reply(r, 400, errorBody("invalid"));

  // 4. Freshness.
  const std::int64_t now = clock.UnixSeconds();
  if (q->timestamp < now - kAccessWindowSec || q->timestamp > now + kAccessWindowSec)
    return reply(r, 403, errorBody("stale"));

  // 5, 6. Who signed, and that they hold the room's call access key.
  std::string text = accessText(s.roomHash, q->action, q->pub, q->timestamp, q->nonce, q->data);
  const bool ok = authentic(*q, text) && proofValid(*q, text, s);
  crypto::SecureWipe(text);
  if (!ok) return reply(r, 403, errorBody("invalid"));

  // 7. The action's parameters.
  auto p = decodeParams(q->action, q->data);
  if (!p) return reply(r, 400, errorBody("invalid"));

  // 8. The decision, under the store's lock.
  outcome out;
  {
    auto lock = store.lock();
    out = process(store, *q, *p, now);
  }
  if (!out.refusal.empty()) return reply(r, out.refusal == "storage" ? 503 : 403, errorBody(out.refusal));

  // 9. The hub, without the store's lock: it takes the lock itself.
  if (!out.admit.empty()) {
    if (auto key = keyOf(out.admit)) h.addMember(*key);
  }
  if (!out.revoke.empty()) {
    if (clientRef gone = h.revokeMember(out.revoke)) gone->stop();
  }
  return reply(r, 200, std::move(out.answer));
}

}  // namespace vinu::messenger
