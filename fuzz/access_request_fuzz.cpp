// Signed access requests through the messenger's own handler, one room per
// input, its state file on a real (preferably memory-backed) file system.
//
// The input is a script, one step per line, so that seeds can walk a room
// through its whole life and stay readable:
//   "+N"          the clock moves N seconds on
//   "!text"       the text is posted as the body, as it is
//   "CSPTN action data"   a request put together from five choices:
//       C caller (0 O, 1 A, 2 B, 3 X; each a fixed key),
//       S signature (0 the caller's, 1 another device's, 2 64 random-looking bytes, 3 none),
//       P proof (0 the room's call key, 1 another key, 2 none),
//       T timestamp (0 now, 1 now+90, 2 now-90, 3 now+91, 4 now-91),
//       N nonce (0 fresh, 1 the caller's previous one, 2 15 bytes, 3 with a line feed);
//     in the data, $O $A $B $X stand for those keys, $T for the claim token,
//     $I and $K for the id and token of the last invitation created.
// After every step:
//  - the two headers are set; the status is one of 200, 400, 403, 429 (never
//    503: the disk here does not fail) and an error body is exactly one of
//    the reasons its status may carry;
//  - a refused request leaves the state in memory and the file unchanged;
//  - the file always holds exactly the state in memory;
//  - a changing request that succeeded was signed by its caller and proven
//    with the call key over the access text (checked here with libsodium and
//    OpenSSL directly), was fresh, and its nonce was new and is now recorded;
//  - the owner is set only by a successful claim and never changes after.
#include <openssl/hmac.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "fuzz_check.h"
#include "messenger/access.h"
#include "messenger/access_api.h"
#include "messenger/hub.h"
#include "messenger/settings.h"

namespace {

using namespace vinu;
using namespace vinu::messenger;
namespace ed = crypto::ed25519;

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kRoom(64, 'c');
const std::string kClaimToken = "owner-claim-token";
const Bytes kCallKey(32, 0x5a);
const Bytes kOtherKey(32, 0xa5);

struct identity {
  ed::KeyPair key;
  std::string pub;
};

const std::array<identity, 4>& people() {
  static const std::array<identity, 4> p = [] {
    std::array<identity, 4> out;
    for (std::uint8_t i = 0; i < 4; ++i) {
      out[i].key = ed::FromSeed(Bytes(32, static_cast<std::uint8_t>(0x31 + i))).value();
      out[i].pub = Base64Encode(out[i].key.publicKey);
    }
    return out;
  }();
  return p;
}

std::string& folder() {
  static std::string dir;
  return dir;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "(absent)";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A choice written as a digit; any other byte picks some option too.
unsigned choice(char c, unsigned options) { return static_cast<unsigned char>(c - '0') % options; }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The access text and its two seals, computed here without the server's code.
std::string textOf(const std::string& action, const std::string& pub, std::int64_t ts, const std::string& nonce,
                   const std::string& data) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return "VINU access v1\n" + kRoom + "\n" + action + "\n" + pub + "\n" + std::to_string(ts) + "\n" + nonce + "\n" +
         HexEncode(ByteView(hash, sizeof hash));
}

Bytes hmacOf(const Bytes& key, const std::string& text) {
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out.data(), &n);
  return out;
}

// Whether the body is a request that the room's rules let change anything:
// signed by "pub" over the access text, proven with the call key, fresh.
bool sealed(const std::string& body, std::int64_t now) {
  auto o = json::ParseObject(body);
  if (!o) return false;
  auto str = [&](const char* k) -> std::string {
    const auto* v = o->if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const auto* tsv = o->if_contains("timestamp");
  if (tsv == nullptr) return false;
  auto ts = json::ToInt64(*tsv);
  if (!ts || *ts < now - 90 || *ts > now + 90) return false;
  const std::string text = textOf(str("action"), str("pub"), *ts, str("nonce"), str("data_json"));
  auto pub = Base64Decode(str("pub"));
  auto sig = Base64Decode(str("signature"));
  auto proof = Base64Decode(str("proof"));
  if (!pub || pub->size() != 32 || Base64Encode(*pub) != str("pub") || !sig || sig->size() != 64 || !proof) return false;
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  pub->data()) != 0)
    return false;
  return *proof == hmacOf(kCallKey, text);
}

const std::set<std::string> kForbidden = {"stale",         "invalid",      "revoked",       "owner_required",
                                          "replay",        "capacity",     "claim_invalid", "invite_invalid",
                                          "expiry_invalid", "invalid_target", "expired",    "not_found"};

class room {
 public:
  room() : clock_(ManualClock::AtUnix(kNow)) {
    path_ = folder() + "/state.json";
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".new");
    store_ = openAccess(path_, kRoom, digest(kClaimToken), kNow + 3600, clock_).value();
    hub_ = std::make_unique<hub>(hubConfig{.mode = std::string(kModeHeavy)}, clock_);
    hub_->setAccess(store_.get());
    settings_.roomHash = kRoom;
    settings_.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "CALLS_ACCESS_KEY_B64") return Base64Encode(kCallKey);
      return std::nullopt;
    };
  }

  void step(const std::string& line) {
    if (line.empty()) return;
    if (line[0] == '+') {
      long long seconds = std::atoll(line.c_str() + 1);
      if (seconds > 0 && seconds < 100'000'000) clock_.Advance(std::chrono::seconds(seconds));
      return;
    }
    if (line[0] == '!') return post(line.substr(1), "", false);
    if (line.size() < 6) return;
    const int caller = static_cast<int>(choice(line[0], 4));
    const std::size_t space = line.find(' ', 6);
    const std::string action = line.substr(6, space == std::string::npos ? std::string::npos : space - 6);
    std::string data = space == std::string::npos ? "" : line.substr(space + 1);
    for (int i = 0; i < 4; ++i) data = replaceAll(data, std::string("$") + "OABX"[i], people()[i].pub);
    data = replaceAll(replaceAll(replaceAll(data, "$T", kClaimToken), "$I", lastInviteId_), "$K", lastInviteToken_);

    const std::int64_t now = clock_.UnixSeconds();
    static constexpr std::int64_t kShifts[] = {0, 90, -90, 91, -91};
    const std::int64_t ts = now + kShifts[choice(line[3], 5)];
    std::string nonce;
    switch (choice(line[4], 4)) {
      case 1: nonce = lastNonce_[caller].empty() ? "first-nonce-of-" + std::to_string(caller) : lastNonce_[caller]; break;
      case 2: nonce = "fifteen-bytes-x"; break;
      case 3: nonce = "line\nbreak-" + std::to_string(++counter_); break;
      default: nonce = "fresh-nonce-" + std::to_string(1'000'000 + ++counter_);
    }
    lastNonce_[caller] = nonce;

    const std::string& pub = people()[caller].pub;
    const std::string text = textOf(action, pub, ts, nonce, data);
    std::string signature;
    switch (choice(line[1], 4)) {
      case 0: signature = Base64Encode(ed::Sign(people()[caller].key.privateKey, AsBytes(text)).value()); break;
      case 1: signature = Base64Encode(ed::Sign(people()[(caller + 1) & 3].key.privateKey, AsBytes(text)).value()); break;
      case 2: signature = Base64Encode(Bytes(64, 0x77)); break;
      default: break;
    }
    std::string proof;
    switch (choice(line[2], 3)) {
      case 0: proof = Base64Encode(hmacOf(kCallKey, text)); break;
      case 1: proof = Base64Encode(hmacOf(kOtherKey, text)); break;
      default: break;
    }
    json::Writer w;
    w.BeginObject()
        .Member("action", action)
        .Member("pub", pub)
        .Member("timestamp", ts)
        .Member("nonce", nonce)
        .Member("data_json", data)
        .Member("signature", signature)
        .Member("proof", proof)
        .EndObject();
    post(w.Take(), accessNonceKey(pub, nonce), action != "status" && action != "list");
  }

 private:
  void post(const std::string& body, const std::string& nonceKey, bool changing) {
    const accessState before = store_->snapshot();
    const std::string fileBefore = readFile(path_);

    http::Request req;
    req.method = "POST";
    req.path = req.target = "/api/v1/access";
    req.body = body;
    const http::Response r = handleAccess(store_.get(), *hub_, settings_, clock_, req);

    const accessState after = store_->snapshot();
    const std::string fileAfter = readFile(path_);
    if (fuzz::Tracing()) std::fprintf(stderr, "%d %s <- %s\n", r.status, r.body.c_str(), body.c_str());

    FUZZ_CHECK(r.headers.Get("Content-Type") == "application/json" && r.headers.Get("Cache-Control") == "no-store");
    auto answer = json::ParseObject(r.body);
    FUZZ_CHECK(answer.has_value());
    if (r.status != 200) {
      FUZZ_CHECK(answer->size() == 1 && answer->contains("error") && answer->at("error").is_string());
      const std::string reason(answer->at("error").as_string());
      if (r.status == 400) FUZZ_CHECK(reason == "invalid");
      else if (r.status == 429) FUZZ_CHECK(reason == "capacity");
      else FUZZ_CHECK(r.status == 403 && kForbidden.contains(reason));
      FUZZ_CHECK(after == before);
      FUZZ_CHECK(fileAfter == fileBefore);
    }
    // What the server holds is what it wrote (nothing at all before the first change).
    FUZZ_CHECK(fileAfter == (fileAfter == "(absent)" ? fileAfter : EncodeAccessState(after)));
    if (r.status == 200 && changing) {
      FUZZ_CHECK(sealed(body, clock_.UnixSeconds()));
      FUZZ_CHECK(!before.nonces.contains(nonceKey) && after.nonces.contains(nonceKey));
      if (answer->contains("token") && answer->contains("id")) {
        lastInviteToken_ = std::string(answer->at("token").as_string());
        lastInviteId_ = std::string(answer->at("id").as_string());
      }
    }
    const bool claimed = r.status == 200 && body.find("\"action\":\"claim\"") != std::string::npos;
    if (before.owner != after.owner) FUZZ_CHECK(before.owner.empty() && claimed);
  }

  ManualClock clock_;
  std::string path_;
  std::unique_ptr<accessStore> store_;
  std::unique_ptr<hub> hub_;
  settings settings_;
  std::array<std::string, 4> lastNonce_;
  std::string lastInviteId_, lastInviteToken_;
  int counter_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) return 1;
  // Every change is synced to disk: a memory-backed folder keeps that cheap.
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/vinu-fuzz-access-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  folder() = pattern;
  std::atexit([] { std::filesystem::remove_all(folder()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  room r;
  std::string line;
  int steps = 0;
  for (std::size_t i = 0; i <= size && steps < 48; ++i) {
    if (i == size || data[i] == '\n') {
      r.step(line);
      line.clear();
      ++steps;
    } else {
      line.push_back(static_cast<char>(data[i]));
    }
  }
  return 0;
}
