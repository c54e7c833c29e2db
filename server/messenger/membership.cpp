// The administrator's membership messages: admit a key, expel it, or expel it
// and tell its device to erase itself. Each is signed by the administrator over
// its type, target, timestamp and nonce, and is single use.
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "messenger/server.h"
#include "messenger/util.h"

namespace vinu::messenger {
namespace {

struct memberMessage {
  std::string type;
  std::string target;  // "pubkey", or "target_pubkey" for a wipe
  std::int64_t timestamp = 0;
  std::string nonce;
  std::string signature;
};

Result<memberMessage> decodeMember(const boost::json::object& msg, std::string_view targetKey) {
  memberMessage m;
  json::ObjectReader r(msg, json::Mode::Lenient);
  r.Field("type", m.type).Field(targetKey, m.target).Field("timestamp", m.timestamp).Field("nonce", m.nonce)
      .Field("signature", m.signature);
  if (auto done = r.Finish(); !done) return Fail(done.error());
  return m;
}

std::string signedText(const memberMessage& m) { return m.type + m.target + std::to_string(m.timestamp) + m.nonce; }

}  // namespace

void server::kick(const clientRef& rec, std::uint16_t code) { rec->closeWith(code, "unauthorized"); }

bool server::memberFresh(std::int64_t timestamp, std::string_view nonce, std::string_view kind) {
  if (nonce.empty()) return false;
  if (!withinWindow(clock_.UnixSeconds(), timestamp, settings_.handshakeTTLSec)) return false;
  return hub_.consumeNonce(std::string(kind) + "|" + std::string(nonce), timestamp);
}

namespace {
bool adminSigned(const std::optional<PublicKey>& admin, const memberMessage& m, ByteView signature) {
  return admin && crypto::ed25519::Verify(*admin, AsBytes(signedText(m)), signature);
}
}  // namespace

void server::handleJoin(const clientRef& rec, std::string_view raw, const boost::json::object& msg) {
  if (hub_.adminB64().empty() || rec->pubB64 != hub_.adminB64()) {
    kick(rec, 4001);
    return;
  }
  auto m = decodeMember(msg, "pubkey");
  if (!m || !memberFresh(m->timestamp, m->nonce, "join")) return;
  auto key = Base64Decode(m->target);
  if (!key || key->size() != 32) return;
  auto signature = Base64Decode(m->signature);
  if (!signature || !adminSigned(hub_.admin(), *m, *signature)) return;
  PublicKey pub;
  std::copy(key->begin(), key->end(), pub.begin());
  hub_.addMember(pub);
  hub_.fanout(rec->pubB64, raw);
}

void server::handleRevoke(const clientRef& rec, std::string_view raw, const boost::json::object& msg) {
  if (hub_.adminB64().empty() || rec->pubB64 != hub_.adminB64()) {
    kick(rec, 4001);
    return;
  }
  auto m = decodeMember(msg, "pubkey");
  if (!m || !memberFresh(m->timestamp, m->nonce, "revoke")) return;
  auto signature = Base64Decode(m->signature);
  if (!signature || !adminSigned(hub_.admin(), *m, *signature)) return;
  if (clientRef gone = hub_.revokeMember(m->target)) gone->stop();
  hub_.fanout(rec->pubB64, raw);
}

// The checks run in another order than join and revoke: the nonce is consumed
// first, so a replayed wipe is ignored silently whoever sends it.
void server::handleWipe(const clientRef& rec, std::string_view raw, const boost::json::object& msg) {
  auto m = decodeMember(msg, "target_pubkey");
  if (!m) return;
  if (!hub_.consumeNonce("wipe|" + m->nonce, m->timestamp)) return;
  if (hub_.adminB64().empty() || rec->pubB64 != hub_.adminB64()) {
    kick(rec, 4001);
    return;
  }
  auto signature = Base64Decode(m->signature);
  if (!signature) return;
  if (!withinWindow(clock_.UnixSeconds(), m->timestamp, settings_.handshakeTTLSec)) return;
  if (!adminSigned(hub_.admin(), *m, *signature)) return;
  hub_.fanout("", raw);
  if (clientRef target = hub_.revokeMember(m->target)) target->closeWith(4003, "wipe");
}

}  // namespace vinu::messenger
