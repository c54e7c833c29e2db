// Room registrations reach the directory from anywhere. Each input is one
// registration body, either taken as it stands or put together from choices
// (room, hash form, endpoint, clock distance, signer, administrator key, extra
// members) and signed with fixed test keys, so that accepted bodies are common.
// A directory on a stopped clock already knows one room, A; its table holds
// 100000 rooms or, for some inputs, one. Properties:
//  - the status is 204, 400, 401 or 403, and 400 whenever the body is over the
//    limit, does not decode, or names a bad room hash or endpoint;
//  - a refused body changes no lookup and leaves no replay entry;
//  - an accepted body is one the room's key signed (checked with libsodium
//    directly) within the window, its room now answers with its endpoint,
//    other rooms are untouched (but for A, pushed out of a full table by a new
//    room, after which A's next registration is taken as a new room), and the
//    same body again is refused as a replay (401) without changing anything;
//  - an endpoint validEndpoint accepts has a non-empty host free of space, "/"
//    and "\", a port of 1 to 5 digits from 1 to 65535, is no unspecified or
//    multicast address, and stays acceptable when split and joined again.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "discovery/directory.h"
#include "fuzz_check.h"

namespace {

using namespace vinu;
using namespace vinu::discovery;
using namespace std::chrono_literals;
namespace ed = crypto::ed25519;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kWindow = 30;


struct Room {
  ed::KeyPair key;
  std::string hash;
  explicit Room(std::uint8_t seedByte) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(seedByte);
    key = ed::FromSeed(seed).value();
    hash = crypto::Sha256Hex(ByteView(key.publicKey));
  }
};

// Room A is registered before each input; room B is new; the stranger's key
// belongs to no room.
const Room& roomA() {
  static const Room r(0xA1);
  return r;
}
const Room& roomB() {
  static const Room r(0xB2);
  return r;
}
const Room& stranger() {
  static const Room r(0xC3);
  return r;
}

std::string sign(const ed::KeyPair& key, const std::string& text) {
  return Base64Encode(ed::Sign(key.privateKey, AsBytes(text)).value());
}

std::string signedText(std::string_view hash, std::string_view endpoint, std::int64_t ts) {
  return std::string(hash) + std::string(endpoint) + std::to_string(ts);
}

const char* const kEndpoints[] = {
    "203.0.113.7:443", "[2001:db8::1]:8443", "room.example:443", "room.example:+443", "room.example:-1",
    "0.0.0.0:443",     "224.0.0.1:443",      "[::]:443",         "[ff02::1]:443",     "a b:443",
    "host/x:443",      "host:",              ":443",             "host:44x",          "[::1:443",
    "host:99999999999999999999",
};

// A registration body made from the input's choices.
std::string composed(FuzzedDataProvider& in, bool& tooLarge) {
  const Room& room = in.ConsumeBool() ? roomA() : roomB();
  std::string hash = room.hash;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); break;
    case 1: hash = stranger().hash; break;
    case 2: hash = in.ConsumeRandomLengthString(80); break;
    default: break;
  }
  std::string endpoint = in.ConsumeBool() ? in.PickValueInArray(kEndpoints) : in.ConsumeRandomLengthString(300);
  static constexpr std::int64_t kDeltas[] = {0, 1, -1, kWindow, -kWindow, kWindow + 1, -kWindow - 1};
  std::int64_t ts = kNow + in.PickValueInArray(kDeltas);
  if (in.ConsumeIntegralInRange(0, 7) == 0) ts = in.ConsumeIntegral<std::int64_t>();

  const ed::KeyPair* signer = &room.key;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: signer = &stranger().key; break;
    case 1: signer = &(&room == &roomA() ? roomB() : roomA()).key; break;
    default: break;
  }
  std::string signature = sign(*signer, signedText(hash, endpoint, ts));
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: signature = in.ConsumeRandomLengthString(100); break;
    case 1: {  // a bit flipped
      auto raw = Base64Decode(signature).value();
      raw[in.ConsumeIntegralInRange<std::size_t>(0, 63)] ^= static_cast<std::uint8_t>(1u << in.ConsumeIntegralInRange(0, 7));
      signature = Base64Encode(raw);
      break;
    }
    case 2: ts = ts == INT64_MAX ? ts - 1 : ts + 1; break;  // signed for another time
    default: break;
  }

  json::Writer w;
  w.BeginObject().Member("room_hash", hash).Member("endpoint", endpoint).Key("timestamp").Int(ts)
      .Member("signature", signature);
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: break;  // no administrator key
    case 1: w.Member("admin_public_key", Base64Encode(stranger().key.publicKey)); break;
    case 2: w.Member("admin_public_key", in.ConsumeRandomLengthString(60)); break;
    case 3: w.Key("admin_public_key").Int(7); break;
    case 4: w.Key("admin_public_key").Null(); break;
    default: w.Member("admin_public_key", Base64Encode(room.key.publicKey)); break;
  }
  if (in.ConsumeIntegralInRange(0, 5) == 0) w.Member("extra", in.ConsumeRandomLengthString(20));
  std::string body = w.EndObject().Take();
  if (in.ConsumeIntegralInRange(0, 7) == 0) body += in.ConsumeRandomLengthString(20);  // after the object
  if (in.ConsumeIntegralInRange(0, 31) == 0) body.resize(kMaxRegisterBody + 1, ' ');
  tooLarge = in.ConsumeIntegralInRange(0, 31) == 0;
  return body;
}

bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const long value = std::stol(std::string(s));
  return value >= 1 && value <= 65535;
}

void checkEndpoint(std::string_view endpoint) {
  if (!validEndpoint(endpoint)) return;
  auto hp = net::SplitHostPort(endpoint);
  FUZZ_CHECK(hp && !hp->host.empty() && isPort(hp->port));
  FUZZ_CHECK(hp->host.find_first_of(" /\\") == std::string::npos);
  if (auto ip = net::IpAddress::Parse(hp->host)) FUZZ_CHECK(!ip->IsUnspecified() && !ip->IsMulticast());
  else FUZZ_CHECK(hp->host.size() <= 253);
  FUZZ_CHECK(validEndpoint(net::JoinHostPort(hp->host, hp->port)));
}

struct Snapshot {
  std::vector<Answer> answers;
  std::size_t replays;
  bool operator==(const Snapshot& o) const {
    if (replays != o.replays || answers.size() != o.answers.size()) return false;
    for (std::size_t i = 0; i < answers.size(); ++i)
      if (answers[i].status != o.answers[i].status || answers[i].body != o.answers[i].body) return false;
    return true;
  }
};

Snapshot snapshot(const directory& dir, const std::vector<std::string>& hashes) {
  Snapshot s{{}, dir.ReplayEntries()};
  for (const auto& h : hashes) s.answers.push_back(dir.handleLookup("hash=" + h));
  return s;
}

// Room A's registration with its key, signed for the given time.
std::string registrationOfA(std::int64_t ts) {
  const std::string endpoint = "198.51.100.1:443";
  json::Writer w;
  w.BeginObject().Member("room_hash", roomA().hash).Member("endpoint", endpoint).Key("timestamp").Int(ts)
      .Member("signature", sign(roomA().key, signedText(roomA().hash, endpoint, ts)))
      .Member("admin_public_key", Base64Encode(roomA().key.publicKey)).EndObject();
  return w.Take();
}

// An accepted request: signed by the room's key within the window, and the
// room's lookup now gives its endpoint.
void checkAccepted(const directory& dir, const registerRequest& r, bool roomWasKnown) {
  FUZZ_CHECK(IsLowerHex(r.roomHash, 64));
  FUZZ_CHECK(validEndpoint(r.endpoint));
  FUZZ_CHECK(r.timestamp >= kNow - kWindow && r.timestamp <= kNow + kWindow);
  ed::PublicKey key = roomA().key.publicKey;
  if (!roomWasKnown) {
    auto offered = Base64Decode(r.adminPublicKey);
    FUZZ_CHECK(offered && offered->size() == 32);
    std::copy(offered->begin(), offered->end(), key.begin());
    FUZZ_CHECK(crypto::Sha256Hex(ByteView(key)) == r.roomHash);
  }
  auto signature = Base64Decode(r.signature);
  FUZZ_CHECK(signature && signature->size() == 64);
  const std::string text = signedText(r.roomHash, r.endpoint, r.timestamp);
  FUZZ_CHECK(crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), key.data()) == 0);
  auto found = dir.handleLookup("hash=" + r.roomHash);
  FUZZ_CHECK(found.status == 200);
  auto obj = json::ParseObject(found.body, {.mode = json::Mode::Strict});
  FUZZ_CHECK(obj && obj->at("endpoint").as_string() == r.endpoint && obj->at("status").as_string() == "online" &&
        obj->at("room_hash").as_string() == r.roomHash);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
  const bool compose = (mode & 1) != 0;
  const std::size_t maxRooms = (mode & 4) != 0 ? 1 : kDefaultMaxRooms;
  bool tooLarge = false;
  const std::string body = compose ? composed(in, tooLarge) : in.ConsumeRemainingBytesAsString();

  ManualClock clock = ManualClock::AtUnix(kNow);
  directory dir(clock, std::chrono::seconds(kWindow), maxRooms);
  FUZZ_CHECK(dir.handleRegister(registrationOfA(kNow - 5), false).status == 204);

  auto request = DecodeRegisterRequest(body);
  std::vector<std::string> hashes = {roomA().hash, roomB().hash, stranger().hash};
  if (request && !request->roomHash.empty()) hashes.push_back(request->roomHash);
  if (request) checkEndpoint(request->endpoint);
  checkEndpoint(body);
  const bool roomWasKnown = request && request->roomHash == roomA().hash;

  const Snapshot before = snapshot(dir, hashes);
  const int status = dir.handleRegister(body, tooLarge).status;
  if (fuzz::Tracing()) std::fprintf(stderr, "%s body, status %d\n", compose ? "composed" : "raw", status);
  FUZZ_CHECK(status == 204 || status == 400 || status == 401 || status == 403);
  if (tooLarge || body.size() > kMaxRegisterBody || !request || !validEndpoint(request->endpoint) ||
      request->roomHash.size() != 64 || !HexDecode(request->roomHash))
    FUZZ_CHECK(status == 400);
  if (status != 204) {
    FUZZ_CHECK(snapshot(dir, hashes) == before);
    return 0;
  }
  checkAccepted(dir, *request, roomWasKnown);
  FUZZ_CHECK(dir.ReplayEntries() == before.replays + 1);
  // Every other room answers as before, except A when a new room found the
  // table full.
  const bool pushedOut = maxRooms == 1 && !roomWasKnown;
  const Snapshot after = snapshot(dir, hashes);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] == request->roomHash) continue;
    if (pushedOut && hashes[i] == roomA().hash) FUZZ_CHECK(after.answers[i].status == 404);
    else FUZZ_CHECK(after.answers[i].status == before.answers[i].status && after.answers[i].body == before.answers[i].body);
  }
  FUZZ_CHECK(dir.Rooms() == (roomWasKnown || maxRooms == 1 ? 1u : 2u));
  // The same body again is a replay.
  FUZZ_CHECK(dir.handleRegister(body, false).status == 401);
  FUZZ_CHECK(snapshot(dir, hashes) == after);
  // A room pushed out comes back with its next registration, as a new room.
  if (pushedOut) {
    FUZZ_CHECK(dir.handleRegister(registrationOfA(kNow - 4), false).status == 204);
    FUZZ_CHECK(dir.handleLookup("hash=" + roomA().hash).status == 200);
    FUZZ_CHECK(dir.handleLookup("hash=" + request->roomHash).status == 404);
  }
  return 0;
}
