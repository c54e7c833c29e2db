#include "messenger/server.h"

#include <mutex>

#include "core/crypto.h"
#include "core/encoding.h"
#include "messenger/handshake.h"
#include "messenger/util.h"

namespace vinu::messenger {

namespace {
std::string newSessionToken() {
  auto bytes = crypto::RandomBytes(32);
  return Base64Encode(bytes);
}
}  // namespace

server::server(const settings& s, hub& h, mailbox& mail, const Clock& clock)
    : settings_(s), hub_(h), mail_(mail), clock_(clock), push_(clock) {
  hub_.setPushState(&push_);
}

bool server::sendChallenge(const std::shared_ptr<http::WebSocket>& conn) {
  pendingChallenge c;
  crypto::FillRandom(c.nonce);
  c.nonceB64 = Base64Encode(c.nonce);
  c.expiresAt = clock_.Now() + settings_.handshakeTTL();

  handshakeChallenge msg;
  msg.accessManaged = hub_.access() != nullptr;
  msg.nonceB64 = c.nonceB64;
  msg.ttlTimestamp = ToUnixSeconds(c.expiresAt);
  msg.serverMode = hub_.mode();
  msg.wsReadLimit = hub_.readLimit();
  msg.padTargetText = settings_.light() ? 16384 : 4096;
  msg.padTargetMedia = settings_.light() ? 3145728 : 0;

  hub_.rememberChallenge(conn.get(), std::move(c));
  return conn->Send(EncodeChallenge(msg));
}

clientRef server::completeHandshake(const std::shared_ptr<http::WebSocket>& conn, std::string_view raw,
                                    bool callOnly) {
  auto challenge = hub_.takeChallenge(conn.get());
  if (!challenge) return nullptr;
  const TimePoint now = clock_.Now();
  if (now > challenge->expiresAt) {
    crypto::SecureWipe(challenge->nonce);
    return nullptr;
  }
  // The challenge bytes are wiped whatever the outcome.
  struct Wipe {
    pendingChallenge& c;
    ~Wipe() { crypto::SecureWipe(c.nonce); }
  } wipe{*challenge};

  auto response = DecodeResponse(raw);
  if (!response || response->type != "HANDSHAKE_RESPONSE") return nullptr;
  if (response->nonce != challenge->nonceB64) return nullptr;

  if (!withinWindow(ToUnixSeconds(now), response->timestamp, settings_.handshakeTTLSec)) return nullptr;
  if (!hub_.consumeNonce(response->nonce + "|" + std::to_string(response->timestamp), response->timestamp))
    return nullptr;

  auto key = Base64Decode(response->clientPublicKey);
  if (!key || key->size() != 32) return nullptr;
  auto signature = Base64Decode(response->signature);
  if (!signature || signature->size() != 64) return nullptr;
  Bytes signedMessage = SignedMessage(challenge->nonce, response->timestamp, response->queueReset);
  // Only admitted keys earn a place among the tables (below).
  const bool verified = signatures_.Verify(*key, signedMessage, *signature, /*remember=*/false);
  crypto::SecureWipe(signedMessage);
  if (!verified) return nullptr;

  PublicKey pub;
  std::copy(key->begin(), key->end(), pub.begin());
  if (!hub_.authorize(response->clientPublicKey, pub, callOnly)) return nullptr;
  signatures_.Remember(pub);
  return std::make_shared<clientConn>(conn, pub, response->clientPublicKey, newSessionToken(),
                                      response->offlineQueue, response->queueReset, now);
}

void server::announcePresence(const clientRef& rec, const std::vector<clientRef>& to, bool online) {
  if (to.empty()) return;
  const std::string msg = EncodeOnlineStatus(settings_.roomHash, rec->pubB64, online);
  for (const auto& c : to) c->enqueue(msg);
}

// One device connection from upgrade to detach. Callbacks of one connection
// never run at the same time, so the phase needs no lock of its own.
class server::deviceLink : public std::enable_shared_from_this<deviceLink> {
 public:
  deviceLink(server& srv, std::shared_ptr<http::WebSocket> conn) : srv_(srv), conn_(std::move(conn)) {}

  void run() {
    // Connections that have not proved a key are capped, so that a crowd of
    // them cannot take the server's memory or descriptors; beyond the cap a
    // new one is dropped at once.
    if (!srv_.enterHandshake()) {
      conn_->Drop();
      return;
    }
    inHandshake_ = true;
    const std::size_t limit = srv_.deviceReadLimit();
    conn_->SetReadLimit(limit == 0 ? kHandshakeReadLimit : std::min(kHandshakeReadLimit, limit));
    conn_->SetReadTimeout(srv_.settings_.handshakeTTL() + kHandshakeReadSlack);
    // The challenge is queued before reading starts, so no response can be read
    // ahead of its challenge.
    if (!srv_.sendChallenge(conn_)) {
      srv_.hub_.dropPending(conn_.get());
      leaveHandshake();
      conn_->Drop();
      return;
    }
    auto self = shared_from_this();
    conn_->Start({
        .onMessage = [self](std::string_view payload, http::MessageKind) { self->onMessage(payload); },
        .onPong = [self] { self->onPong(); },
        .onEnd = [self](http::EndReason, std::uint16_t) { self->onEnd(); },
    });
  }

 private:
  void onMessage(std::string_view payload) {
    if (rec_) {
      conn_->SetReadTimeout(srv_.settings_.readDeadline());
      srv_.dispatch(rec_, payload);
      return;
    }
    if (answered_) return;
    answered_ = true;
    leaveHandshake();
    auto rec = srv_.completeHandshake(conn_, payload);
    if (!rec) {
      srv_.hub_.dropPending(conn_.get());
      conn_->Close(4001, "unauthorized", kCloseWriteTimeout);
      return;
    }
    rec_ = rec;
    auto peers = srv_.hub_.attach(rec);
    if (rec->queueReset) srv_.mail_.revoke(rec->pubB64);
    rec->open(EncodeOK({rec->queueReset, rec->session, srv_.clock_.UnixSeconds(), srv_.hub_.mode()}));
    conn_->SetReadLimit(srv_.deviceReadLimit());
    srv_.announcePresence(rec, peers, true);
    conn_->StartPings(srv_.settings_.pingEvery());
    conn_->SetReadTimeout(srv_.settings_.readDeadline());
    srv_.drainMailbox(rec);
  }

  void onPong() {
    if (rec_) conn_->SetReadTimeout(srv_.settings_.readDeadline());
  }

  void onEnd() {
    leaveHandshake();
    if (!rec_) {
      srv_.hub_.dropPending(conn_.get());
      return;
    }
    auto remaining = srv_.hub_.detach(rec_);
    rec_->stop();
    srv_.announcePresence(rec_, remaining, false);
    rec_.reset();
  }

  void leaveHandshake() {
    if (std::exchange(inHandshake_, false)) srv_.leaveHandshake();
  }

  server& srv_;
  std::shared_ptr<http::WebSocket> conn_;
  clientRef rec_;
  bool answered_ = false;
  bool inHandshake_ = false;
};

bool server::enterHandshake() {
  const std::size_t limit = settings_.handshakePendingLimit;
  std::size_t now = handshaking_.load(std::memory_order_relaxed);
  do {
    if (now >= limit) return false;
  } while (!handshaking_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void server::leaveHandshake() { handshaking_.fetch_sub(1, std::memory_order_relaxed); }

std::size_t server::deviceReadLimit() const {
  return static_cast<std::size_t>(std::max<std::int64_t>(hub_.readLimit(), 0));
}

void server::serveWS(const http::Request&, std::shared_ptr<http::WebSocket> conn) {
  std::make_shared<deviceLink>(*this, std::move(conn))->run();
}

}  // namespace vinu::messenger
