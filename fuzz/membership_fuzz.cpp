// The administrator's membership messages (MEMBER_JOIN, MEMBER_REVOKE,
// COMMAND_REMOTE_WIPE) and every other device frame, through the server's own
// dispatch. Each input sets up a room on fake connections and a stopped clock:
// the administrator A and members M and O attached, the stranger X known to
// nobody. The input is then a list of steps, each from one device: a
// membership message put together from choices (type, target, key field,
// clock distance, nonce, signer, what the signature covers), a raw frame, a
// replay of an earlier frame, or a reconnect. After each step:
//  - nothing changes membership but a membership message from the
//    administrator, and only its target's entry changes, the way its type says;
//  - a join or revoke from anyone else gets that device kicked (4001);
//  - whatever changes membership or is passed on to the other devices is
//    signed by the administrator's key over type, target, timestamp and nonce
//    (checked with libsodium directly), within the clock window, with a
//    nonce not accepted before for its kind; and such a message with a nonce
//    never seen before does take effect;
//  - a device's handshake succeeds exactly when it is a member and not revoked.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "messenger/fake_websocket_test_util.h"
#include "messenger/handshake.h"
#include "messenger/hub.h"
#include "messenger/mailbox.h"
#include "messenger/protocol.h"
#include "messenger/server.h"
#include "fuzz_check.h"

namespace {

using namespace vinu;
using namespace vinu::messenger;
using vinu::messenger::testing::FakeWebSocket;
namespace ed = crypto::ed25519;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kWindow = 30;

struct Identity {
  ed::KeyPair key;
  std::string text;
  explicit Identity(std::uint8_t seedByte) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(seedByte);
    key = ed::FromSeed(seed).value();
    text = Base64Encode(key.publicKey);
  }
};

enum Who { A, M, O, X, kPeople };
const std::array<Identity, kPeople>& people() {
  static const std::array<Identity, kPeople> p{Identity(0x11), Identity(0x22), Identity(0x33), Identity(0x44)};
  return p;
}

const std::string_view kTypes[] = {"MEMBER_JOIN", "MEMBER_REVOKE", "COMMAND_REMOTE_WIPE"};

std::string targetField(std::string_view type) { return type == "COMMAND_REMOTE_WIPE" ? "target_pubkey" : "pubkey"; }

std::string signedText(std::string_view type, std::string_view target, std::int64_t ts, std::string_view nonce) {
  return std::string(type) + std::string(target) + std::to_string(ts) + std::string(nonce);
}

std::string sign(Who who, const std::string& text) {
  return Base64Encode(ed::Sign(people()[who].key.privateKey, AsBytes(text)).value());
}

// A membership message made from the input's choices.
std::string composed(FuzzedDataProvider& in) {
  const std::string type(in.PickValueInArray(kTypes));
  std::string target;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 4: target = in.ConsumeRandomLengthString(48); break;
    case 5: target = Base64Encode(in.ConsumeBytes<std::uint8_t>(31)); break;
    default: target = people()[in.ConsumeIntegralInRange(0, 3)].text;
  }
  std::string field = targetField(type);
  if (in.ConsumeIntegralInRange(0, 9) == 0) field = field == "pubkey" ? "target_pubkey" : "pubkey";
  static constexpr std::int64_t kDeltas[] = {0, 1, -1, kWindow, -kWindow, kWindow + 1, -kWindow - 1};
  std::int64_t ts = kNow + in.PickValueInArray(kDeltas);
  if (in.ConsumeIntegralInRange(0, 7) == 0) ts = in.ConsumeIntegral<std::int64_t>();
  const std::string nonce = in.ConsumeRandomLengthString(6);

  std::string covered = signedText(type, target, ts, nonce);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: covered = signedText(kTypes[in.ConsumeIntegralInRange(0, 2)], target, ts, nonce); break;
    case 1: covered = signedText(type, target, ts == INT64_MAX ? ts - 1 : ts + 1, nonce); break;
    case 2: covered = signedText(type, people()[X].text, ts, nonce); break;
    default: break;
  }
  std::string signature;
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: signature = sign(static_cast<Who>(in.ConsumeIntegralInRange(1, 3)), covered); break;
    case 1: signature = Base64Encode(in.ConsumeBytes<std::uint8_t>(64)); break;
    case 2: signature = in.ConsumeRandomLengthString(12); break;
    default: signature = sign(A, covered);
  }

  json::Writer w;
  w.BeginObject().Member("type", type).Member(field, target);
  if (in.ConsumeIntegralInRange(0, 15) == 0) w.Member("timestamp", std::to_string(ts));  // wrong kind
  else w.Key("timestamp").Int(ts);
  w.Member("nonce", nonce).Member("signature", signature);
  if (in.ConsumeIntegralInRange(0, 7) == 0) w.Member(in.ConsumeRandomLengthString(8), in.ConsumeRandomLengthString(8));
  return w.EndObject().Take();
}

// A membership message's fields as the room's rules read them: the type, the
// target under the key field of that type, an exact integer timestamp, the
// nonce and the signature, each absent (empty) or of its kind.
struct Fields {
  std::string type, target, nonce, signature;
  std::int64_t timestamp = 0;
};

std::optional<Fields> readFields(const boost::json::object& msg) {
  Fields f;
  auto text = [&](std::string_view key, std::string& out) {
    const auto* v = msg.if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out.assign(v->get_string().data(), v->get_string().size());
    return true;
  };
  if (!text("type", f.type) || !text(targetField(f.type), f.target) || !text("nonce", f.nonce) ||
      !text("signature", f.signature))
    return std::nullopt;
  if (const auto* v = msg.if_contains("timestamp"); v != nullptr && !v->is_null()) {
    auto ts = json::ToInt64(*v);
    if (!ts) return std::nullopt;
    f.timestamp = *ts;
  }
  return f;
}

// Signed by the administrator within the window.
bool adminSigned(const Fields& f) {
  auto signature = Base64Decode(f.signature);
  if (!signature || signature->size() != 64) return false;
  const std::string text = signedText(f.type, f.target, f.timestamp, f.nonce);
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  people()[A].key.publicKey.data()) != 0)
    return false;
  return f.timestamp >= kNow - kWindow && f.timestamp <= kNow + kWindow;
}

struct Entry {
  bool member, revoked;
  bool operator==(const Entry&) const = default;
};

class Room {
 public:
  Room() {
    vars_["ADMIN_PUBKEY_B64"] = people()[A].text;
    vars_["MEMBER_PUBKEYS_B64"] = people()[M].text + "," + people()[O].text;
    vars_["ROOM_HASH"] = "ab";
    settings_ = LoadSettings([this](std::string_view n) -> std::optional<std::string> {
                  auto it = vars_.find(std::string(n));
                  if (it == vars_.end()) return std::nullopt;
                  return it->second;
                }).value();
    hub_ = std::make_unique<hub>(
        hubConfig{settings_.mode, settings_.admin, settings_.members, settings_.readLimit, settings_.handshakeTTLSec},
        clock_);
    mail_ = std::make_unique<mailbox>(clock_);
    hub_->setMail(mail_.get());
    server_ = std::make_unique<server>(settings_, *hub_, *mail_, clock_);
  }
  ~Room() {
    for (auto& ws : all_) ws->End();  // connections never outlive their server
  }

  // Connects the device through the whole handshake; true when it was let in.
  bool connect(Who who) {
    if (conn_[who]) conn_[who]->End();
    auto ws = std::make_shared<FakeWebSocket>(4096);
    all_.push_back(ws);
    conn_[who] = ws;
    server_->serveWS({}, ws);
    auto frames = ws->Take();
    FUZZ_CHECK(frames.size() == 1);
    auto challenge = json::ParseObject(frames[0]).value();
    const std::string nonceText(challenge.at("nonce").as_string());
    const Bytes nonce = Base64Decode(nonceText).value();
    json::Writer w;
    w.BeginObject().Member("type", "HANDSHAKE_RESPONSE").Member("client_public_key", people()[who].text)
        .Member("nonce", nonceText).Key("timestamp").Int(kNow)
        .Member("signature", Base64Encode(ed::Sign(people()[who].key.privateKey, SignedMessage(nonce, kNow, false)).value()))
        .Member("queue_reset", false).Member("offline_queue", true).EndObject();
    ws->Deliver(w.Take());
    const bool admitted = !ws->closed();
    // Let in exactly when a member that is not revoked.
    FUZZ_CHECK(admitted == (hub_->hasMember(people()[who].text) && !hub_->isRevoked(people()[who].text)));
    if (!admitted) FUZZ_CHECK(ws->closeCode == 4001);
    ws->Take();
    for (auto& other : conn_)
      if (other) other->Take();  // presence announcements
    return admitted;
  }

  bool open(Who who) const { return conn_[who] && !conn_[who]->closed(); }
  FakeWebSocket& ws(Who who) { return *conn_[who]; }
  hub& Hub() { return *hub_; }

  std::map<std::string, Entry> entries(const std::vector<std::string>& keys) const {
    std::map<std::string, Entry> out;
    for (const auto& k : keys) out[k] = {hub_->hasMember(k), hub_->isRevoked(k)};
    return out;
  }

 private:
  std::map<std::string, std::string> vars_;
  ManualClock clock_ = ManualClock::AtUnix(kNow);
  settings settings_;
  std::unique_ptr<hub> hub_;
  std::unique_ptr<mailbox> mail_;
  std::unique_ptr<server> server_;
  std::array<std::shared_ptr<FakeWebSocket>, kPeople> conn_;
  std::vector<std::shared_ptr<FakeWebSocket>> all_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Room room;
  for (Who who : {A, M, O}) FUZZ_CHECK(room.connect(who));

  std::vector<std::string> history;
  // Nonces of each kind that any delivered message carried (the server may
  // have used them up), and those of messages that took effect.
  std::map<std::string, std::set<std::string>> presented, accepted;

  for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
    const Who sender = static_cast<Who>(in.ConsumeIntegralInRange(0, 3));
    std::string raw;
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: raw = in.ConsumeRandomLengthString(400); break;
      case 1:
        if (history.empty()) continue;
        raw = history[in.ConsumeIntegralInRange<std::size_t>(0, history.size() - 1)];
        break;
      case 2:
        if (!room.open(sender)) {
          const bool admitted = room.connect(sender);
          if (fuzz::Tracing()) std::fprintf(stderr, "step %d: %c reconnects: %s\n", step, "AMOX"[sender], admitted ? "admitted" : "refused");
        }
        continue;
      default: raw = composed(in);
    }
    if (!room.open(sender)) continue;
    history.push_back(raw);

    auto msg = decodeMessage(raw);
    std::optional<std::string> type;
    if (msg)
      if (auto t = decodeType(*msg)) type = *t;
    const bool membership = type && (*type == kTypes[0] || *type == kTypes[1] || *type == kTypes[2]);
    auto fields = membership ? readFields(*msg) : std::nullopt;

    std::vector<std::string> keys;
    for (const auto& p : people()) keys.push_back(p.text);
    if (fields) keys.push_back(fields->target);
    const auto before = room.entries(keys);
    std::array<bool, kPeople> openBefore{};
    for (int p = 0; p < kPeople; ++p) openBefore[p] = room.open(static_cast<Who>(p));

    room.ws(sender).Deliver(raw);

    const auto after = room.entries(keys);
    // Joins and revokes go to the other devices, a wipe to every device.
    const bool toSenderToo = membership && *type == kTypes[2];
    bool passedOn = false, anyReceiver = false;
    for (int p = 0; p < kPeople; ++p) {
      if (!openBefore[p]) continue;
      auto frames = room.ws(static_cast<Who>(p)).Take();
      if (p == sender && !toSenderToo) continue;
      anyReceiver = true;
      for (const auto& frame : frames) passedOn = passedOn || (membership && frame == raw);
    }

    if (fuzz::Tracing())
      std::fprintf(stderr, "step %d from %c: %s%s%s%s\n", step, "AMOX"[sender], type ? type->c_str() : "(no type)",
                   after != before ? ", membership changed" : "", passedOn ? ", passed on" : "",
                   room.ws(sender).closed() ? ", sender closed" : "");
    if (!membership) {
      FUZZ_CHECK(after == before);
      continue;
    }
    if (sender != A) {
      FUZZ_CHECK(after == before);
      if (*type != kTypes[2]) FUZZ_CHECK(room.ws(sender).closed() && room.ws(sender).closeCode == 4001);
      else if (room.ws(sender).closed()) FUZZ_CHECK(room.ws(sender).closeCode == 4001);
    }

    const bool tookEffect = after != before || passedOn;
    // Joins and revokes need a nonce; a wipe uses up even an empty one.
    const bool backed = fields && (!fields->nonce.empty() || *type == kTypes[2]) && adminSigned(*fields) &&
                        sender == A && !accepted[*type].contains(fields->nonce);
    if (tookEffect) {
      FUZZ_CHECK(backed);
      // Only the target's entry changes, the way the type says.
      for (const auto& [key, entry] : after) {
        if (key != fields->target) FUZZ_CHECK(entry == before.at(key));
        else if (*type == kTypes[0]) FUZZ_CHECK(entry.member && !entry.revoked);
        else FUZZ_CHECK(!entry.member && entry.revoked);
      }
      accepted[*type].insert(fields->nonce);
    }
    // A fresh, valid message from the administrator takes effect (a join only
    // for a target that is a 32-byte key), seen as a change of its target's
    // entry or as the message reaching the devices.
    const bool targetIsKey = fields && Base64Decode(fields->target) && Base64Decode(fields->target)->size() == 32;
    const bool changes = fields && (*type == kTypes[0] ? !before.at(fields->target).member || before.at(fields->target).revoked
                                                       : before.at(fields->target).member || !before.at(fields->target).revoked);
    if (backed && !presented[*type].contains(fields->nonce) && (*type != kTypes[0] || targetIsKey) &&
        (changes || anyReceiver)) {
      if (!tookEffect) std::fprintf(stderr, "step %d from %d: %s had no effect\n", step, static_cast<int>(sender), raw.c_str());
      FUZZ_CHECK(tookEffect);
    }
    if (fields) presented[*type].insert(fields->nonce);
    // The administrator is only ever closed by its own removal.
    if (sender == A && room.ws(A).closed()) FUZZ_CHECK(tookEffect && fields->target == people()[A].text);
  }
  return 0;
}
