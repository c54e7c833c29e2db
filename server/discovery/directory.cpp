#include "discovery/directory.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "core/address.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/url.h"

namespace vinu::discovery {
namespace {

bool isHex64(std::string_view s) { return s.size() == 64 && HexDecode(s).has_value(); }

// Standard base64 of exactly n bytes.
std::optional<Bytes> decodeExact(std::string_view text, std::size_t n) {
  auto bytes = Base64Decode(text);
  if (!bytes || bytes->size() != n) return std::nullopt;
  return std::move(*bytes);
}

Result<std::array<std::uint8_t, 32>> decodePub(std::string_view text) {
  auto bytes = decodeExact(text, 32);
  if (!bytes) return Fail("invalid public key");
  std::array<std::uint8_t, 32> key{};  // zeroed: g++ 12 (mingw, -O2) takes the copy below for a possible gap
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string roomHashForAdmin(ByteView adminPub) { return crypto::Sha256Hex(adminPub); }

bool roomHashMatchesAdmin(std::string_view roomHash, ByteView adminPub) {
  return crypto::ConstantTimeEqual(AsBytes(roomHash), AsBytes(roomHashForAdmin(adminPub)));
}

// 1 to 5 ASCII digits of a value from 1 to 65535. Not the general integer
// parser: that takes a sign, and the port goes to clients as sent, so it must
// be one they can all dial.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

Result<registerRequest> DecodeRegisterRequest(std::string_view body) {
  auto obj = json::ParseObject(body, {.mode = json::Mode::Lenient});
  if (!obj) return Fail(obj.error());
  registerRequest r;
  json::ObjectReader reader(*obj, json::Mode::Lenient);
  reader.Field("room_hash", r.roomHash)
      .Field("endpoint", r.endpoint)
      .Field("timestamp", r.timestamp)
      .Field("signature", r.signature)
      .Field("admin_public_key", r.adminPublicKey);
  if (auto done = reader.Finish(); !done) return Fail(done.error());
  return r;
}

bool validEndpoint(std::string_view endpoint) {
  auto hp = net::SplitHostPort(endpoint);
  if (!hp || hp->host.empty() || !validPort(hp->port)) return false;
  if (auto ip = net::IpAddress::Parse(hp->host)) return !ip->IsUnspecified() && !ip->IsMulticast();
  return hp->host.size() <= 253 && hp->host.find_first_of(" /\\") == std::string::npos;
}

std::string SignedText(const registerRequest& r) {
  return r.roomHash + r.endpoint + std::to_string(r.timestamp);
}

std::string replayID(const registerRequest& r) {
  return crypto::Sha256Hex(r.roomHash + "|" + r.signature + "|" + std::to_string(r.timestamp));
}

directory::directory(const Clock& clock, std::chrono::seconds replayWindow, std::size_t maxRooms)
    : clock_(clock),
      replayWindow_(replayWindow.count() > 0 ? replayWindow : kDefaultReplayWindow),
      maxRooms_(maxRooms > 0 ? maxRooms : kDefaultMaxRooms),
      evictionBatch_(std::max<std::size_t>(1, maxRooms_ / 100)) {}

// Steps 2 to 8 of a registration; returns 0 when the request may be accepted,
// with the key that verified its signature.
int directory::check(const registerRequest& r, std::array<std::uint8_t, 32>& verificationKey) const {
  if (!isHex64(r.roomHash)) return 400;
  if (!validEndpoint(r.endpoint)) return 400;

  // 128-bit arithmetic: a hostile timestamp near the int64 limits must not wrap.
  const __int128 diff = static_cast<__int128>(clock_.UnixSeconds()) - r.timestamp;
  const __int128 distance = diff < 0 ? -diff : diff;
  if (distance > replayWindow_.count()) return 401;

  auto signature = decodeExact(r.signature, crypto::ed25519::kSignatureSize);
  if (!signature) return 401;

  if (auto existing = rooms_.Load(r.roomHash)) {
    if (!r.adminPublicKey.empty()) {
      auto offered = decodePub(r.adminPublicKey);
      if (!offered || !crypto::ConstantTimeEqual(*offered, (*existing)->adminPub)) return 403;
    }
    verificationKey = (*existing)->adminPub;
  } else {
    if (r.adminPublicKey.empty()) return 400;
    auto key = decodePub(r.adminPublicKey);
    if (!key) return 400;
    if (!roomHashMatchesAdmin(r.roomHash, *key)) return 401;
    verificationKey = *key;
  }

  if (!crypto::ed25519::Verify(verificationKey, AsBytes(SignedText(r)), *signature)) return 401;
  return 0;
}

bool directory::consumeReplay(const registerRequest& r) { return seen_.InsertIfAbsent(replayID(r), r.timestamp); }

Answer directory::handleRegister(std::string_view body, bool bodyTooLarge) {
  if (bodyTooLarge || body.size() > kMaxRegisterBody) return {400, {}};
  auto request = DecodeRegisterRequest(body);
  if (!request) return {400, {}};
  std::array<std::uint8_t, 32> key{};
  if (int status = check(*request, key); status != 0) return {status, {}};
  // Only a verified request may leave a replay entry, so refusals change nothing.
  if (!consumeReplay(*request)) return {401, {}};
  auto record = std::make_shared<const roomRecord>(roomRecord{request->endpoint, key, clock_.Now()});
  storeRoom(request->roomHash, std::move(record));
  return {204, {}};
}

// A room already in the table is replaced in place and never evicts. A new
// room that finds the table full evicts a batch, so that the scan behind an
// eviction is paid once per batch of new rooms, not by each of them.
void directory::storeRoom(const std::string& roomHash, std::shared_ptr<const roomRecord> record) {
  while (rooms_.Store(roomHash, record, maxRooms_) == Stored::full) {
    std::lock_guard lock(evictMu_);
    // A registration that evicted while this one waited may have left room.
    if (rooms_.Size() >= maxRooms_) evictOldest();
  }
}

// Removes the evictionBatch_ rooms with the oldest lastSeen (ties broken by
// hash), found in one pass that keeps only the batch's worth of candidates. A
// room re-registered between the pass and its removal has a new record and is
// left alone.
std::size_t directory::evictOldest() {
  struct candidate {
    TimePoint lastSeen;
    std::string roomHash;
    std::shared_ptr<const roomRecord> record;
  };
  // Ordered by age, the heap keeps its youngest candidate on top, the first to
  // give way to an older room.
  auto older = [](const candidate& a, const candidate& b) {
    return std::tie(a.lastSeen, a.roomHash) < std::tie(b.lastSeen, b.roomHash);
  };
  std::vector<candidate> oldest;
  oldest.reserve(evictionBatch_);
  rooms_.ForEach([&](const std::string& roomHash, const std::shared_ptr<const roomRecord>& record) {
    if (oldest.size() == evictionBatch_) {
      const candidate& top = oldest.front();
      if (std::tie(top.lastSeen, top.roomHash) <= std::tie(record->lastSeen, roomHash)) return;
      std::pop_heap(oldest.begin(), oldest.end(), older);
      oldest.pop_back();
    }
    oldest.push_back({record->lastSeen, roomHash, record});
    std::push_heap(oldest.begin(), oldest.end(), older);
  });
  std::size_t evicted = 0;
  for (const auto& c : oldest) {
    evicted += rooms_.EraseIf(c.roomHash, [&](const std::shared_ptr<const roomRecord>& current) { return current == c.record; });
  }
  return evicted;
}

Answer directory::handleLookup(std::string_view rawQuery) const {
  std::string hash(text::TrimSpace(net::QueryValue(rawQuery, "hash").value_or("")));
  if (!isHex64(hash)) return {400, {}};
  auto record = rooms_.Load(hash);
  if (!record) return {404, {}};
  const bool online = clock_.Now() - (*record)->lastSeen <= kRoomTTL;
  json::Writer w;
  w.BeginObject()
      .Member("room_hash", hash)
      .Member("endpoint", online ? std::string_view((*record)->endpoint) : std::string_view())
      .Member("status", online ? "online" : "offline")
      .EndObject();
  std::string body = w.Take();
  body.push_back('\n');
  return {200, std::move(body)};
}

std::size_t directory::sweep() {
  const std::int64_t cutoff = clock_.UnixSeconds() - replayWindow_.count() - 5;
  return seen_.EraseIf([cutoff](std::int64_t timestamp) { return timestamp < cutoff; });
}

}  // namespace vinu::discovery
