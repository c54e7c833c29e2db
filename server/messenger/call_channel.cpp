// The call channel on "GET /api/v1/calls/ws": a second connection per device
// that carries call signalling. The server admits a device that proves it
// holds the room's call access key, keeps each device's last hello (its call
// key-agreement key) for the devices that come later, and relays signed,
// end-to-end-encrypted packets from one device to another without opening
// them.
#include <chrono>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "messenger/call_frames.h"
#include "messenger/server.h"
#include "messenger/util.h"

namespace vinu::messenger {

namespace {
constexpr std::int64_t kCallAccessWindowSec = 90;
constexpr std::int64_t kHelloWindowSec = 90;
constexpr std::int64_t kPacketWindowSec = 60;

std::string stringField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
}  // namespace

bool server::validCallAccess(std::string_view raw) const {
  auto access = DecodeCallAccess(raw);
  if (!access) return false;
  // Read afresh for every admission, so that a changed key takes effect at once.
  auto key = Base64Decode(settings_.callsAccessKeyB64());
  if (!key || key->size() != 32) return false;
  if (!withinWindow(clock_.UnixSeconds(), access->timestamp, kCallAccessWindowSec)) return false;
  auto proof = Base64Decode(access->callProof);
  if (!proof) return false;
  const auto expected =
      crypto::HmacSha256(*key, AsBytes(callProofText(access->nonce, access->timestamp, access->clientPublicKey)));
  crypto::SecureWipe(*key);
  return crypto::ConstantTimeEqual(*proof, expected);
}

void server::relayCall(const clientRef& rec, std::string_view raw) {
  auto msg = json::ParseObject(raw);
  if (!msg) return;
  // A replaced connection relays nothing, not even what it read before.
  if (!hub_.isCurrentCall(rec)) return;
  const std::string type = stringField(*msg, "type");
  if (type == "CALL_HELLO") return relayHello(rec, *msg);
  if (type == "CALL_PACKET") return relayPacket(rec, raw, *msg);
}

void server::relayHello(const clientRef& rec, const boost::json::object& msg) {
  const std::string pub = stringField(msg, "pub");
  const std::string dh = stringField(msg, "dh");
  if (pub != rec->pubB64) return;
  auto dhBytes = Base64Decode(dh);
  if (!dhBytes || dhBytes->size() != 32) return;
  const auto* tsValue = msg.if_contains("timestamp");
  auto ts = tsValue != nullptr ? IntegralSeconds(*tsValue) : std::nullopt;
  if (!ts || !withinWindow(clock_.UnixSeconds(), *ts, kHelloWindowSec)) return;
  const std::string signatureText = stringField(msg, "signature");
  auto signature = Base64Decode(signatureText);
  if (!signature) return;
  const std::string text = callHelloText(settings_.roomHash, pub, dh, *ts);
  if (!signatures_.Verify(rec->pub, AsBytes(text), *signature)) return;
  std::string hello = EncodeCallHello(dh, pub, signatureText, *ts);
  // The connection may have been replaced since the check above.
  if (!hub_.storeHello(rec, hello)) return;
  hub_.callFanout(rec->pubB64, hello);
}

void server::relayPacket(const clientRef& rec, std::string_view raw, const boost::json::object& msg) {
  if (stringField(msg, "sender") != rec->pubB64) return;
  if (!msg.contains("room") || !msg.at("room").is_string() || msg.at("room").get_string() != settings_.roomHash) return;
  auto text = callPacketText(msg);
  if (!text) return;
  auto ts = IntegralSeconds(msg.at("timestamp"));
  if (!ts || !withinWindow(clock_.UnixSeconds(), *ts, kPacketWindowSec)) return;
  auto signature = Base64Decode(stringField(msg, "signature"));
  if (!signature || !signatures_.Verify(rec->pub, AsBytes(*text), *signature)) return;
  const std::string recipient = stringField(msg, "recipient");
  if (recipient == rec->pubB64) return;
  // The bytes as received: the recipient checks the sender's signature itself.
  hub_.sendCall(recipient, raw);
}

// One call connection from upgrade to clean-up. Callbacks of one connection
// never run at the same time, so its state needs no lock of its own.
class server::callLink : public std::enable_shared_from_this<callLink> {
 public:
  callLink(server& srv, std::shared_ptr<http::WebSocket> conn) : srv_(srv), conn_(std::move(conn)) {}

  void run() {
    // Connections that have not proved a key share the chat channel's cap.
    if (!srv_.enterHandshake()) {
      conn_->Drop();
      return;
    }
    inHandshake_ = true;
    conn_->SetReadLimit(std::min(kHandshakeReadLimit, kCallReadLimit));
    conn_->SetReadTimeout(srv_.settings_.handshakeTTL() + kHandshakeReadSlack);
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
    if (rec_) return relay(payload);
    if (answered_) return;
    answered_ = true;
    leaveHandshake();
    admit(payload);
  }

  // Admission failures close without a word: a stranger learns nothing.
  void admit(std::string_view payload) {
    if (!srv_.validCallAccess(payload)) return refuse();
    auto rec = srv_.completeHandshake(conn_, payload, /*callOnly=*/true);
    if (!rec) return refuse();
    if (auto access = DecodeCallAccess(payload)) rec->inboxAware = access->inboxUpdates;
    auto reg = srv_.hub_.registerCall(rec);
    if (!reg.admitted) return refuse();
    rec_ = rec;
    // Its own clean-up finds it no longer current and announces nothing.
    if (reg.replaced) reg.replaced->stop();
    if (!rec->open(EncodeCallOK(srv_.hub_.mode(), srv_.clock_.UnixSeconds(), rec->session))) return;
    conn_->SetReadLimit(kCallReadLimit);
    conn_->StartPings(srv_.settings_.pingEvery());
    conn_->SetReadTimeout(srv_.settings_.readDeadline());
    if (rec->inboxAware) srv_.queueInboxStatus(rec);
    for (const auto& hello : reg.hellos) rec->enqueue(hello);
  }

  void refuse() {
    srv_.hub_.dropPending(conn_.get());
    conn_->Drop();
  }

  void relay(std::string_view payload) {
    conn_->SetReadTimeout(srv_.settings_.readDeadline());
    const std::int64_t second = srv_.clock_.UnixSeconds();
    if (second != rateSecond_) {
      rateSecond_ = second;
      rateCount_ = 0;
    }
    if (++rateCount_ > kCallFramesPerSecond) return rec_->stop();
    if (!srv_.hub_.hasMember(rec_->pubB64)) return rec_->stop();
    if (rec_->inboxAware) {
      auto msg = json::ParseObject(payload);
      if (msg && stringField(*msg, "type") == "INBOX_REFRESH") return srv_.queueInboxStatus(rec_);
    }
    srv_.relayCall(rec_, payload);
  }

  void onPong() {
    if (rec_) conn_->SetReadTimeout(srv_.settings_.readDeadline());
  }

  void onEnd() {
    leaveHandshake();
    if (rec_) {
      const bool wasCurrent = srv_.hub_.unregisterCall(rec_);
      rec_->stop();
      if (wasCurrent) srv_.hub_.callFanout(rec_->pubB64, EncodeCallLeft(rec_->pubB64));
      rec_.reset();
    }
    srv_.hub_.dropPending(conn_.get());
    conn_->Drop();
  }

  void leaveHandshake() {
    if (std::exchange(inHandshake_, false)) srv_.leaveHandshake();
  }

  server& srv_;
  std::shared_ptr<http::WebSocket> conn_;
  clientRef rec_;
  bool answered_ = false;
  bool inHandshake_ = false;
  std::int64_t rateSecond_ = 0;
  int rateCount_ = 0;
};

void server::serveCalls(const http::Request&, std::shared_ptr<http::WebSocket> conn) {
  std::make_shared<callLink>(*this, std::move(conn))->run();
}

}  // namespace vinu::messenger
