// The compact-code reader refuses or accepts any text without crashing; what it
// accepts encodes back to a code that reads as the same invitation, and the
// JSON invitation made from it carries exactly the compact code's values (the
// same keys, room hash, mode and discovery URL, and the trust it was given),
// nothing more.
#include <cstdint>
#include <cstdlib>

#include "core/encoding.h"
#include "core/json.h"
#include "tools/keygen/invite.h"
#include "fuzz_check.h"

namespace {

using namespace vinu;
using namespace vinu::keygen;


bool same(const CompactInvite& a, const CompactInvite& b) {
  return a.keys.modeByte == b.keys.modeByte && a.keys.roomHash == b.keys.roomHash &&
         a.keys.adminPublicKey == b.keys.adminPublicKey && a.keys.inviteRootKey == b.keys.inviteRootKey &&
         a.keys.inviteDhKey == b.keys.inviteDhKey && a.discoveryUrl == b.discoveryUrl;
}

// The text as JSON carries it: each byte that does not begin a well-formed
// UTF-8 sequence (by code point: no overlong forms, surrogates or values above
// U+10FFFF) becomes U+FFFD.
std::string asJsonText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kLeast[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

template <std::size_t N>
bool decodesTo(Result<Bytes> got, const std::array<std::uint8_t, N>& want) {
  return got && got->size() == N && std::equal(want.begin(), want.end(), got->begin());
}

void checkJson(const CompactInvite& invite, const LocalTrust& trust) {
  const std::string code = EncodeJsonInvite(invite.keys, invite.discoveryUrl, trust);
  FUZZ_CHECK(code.starts_with(kJsonPrefix));
  auto body = Base64UrlDecode(std::string_view(code).substr(kJsonPrefix.size()));
  FUZZ_CHECK(body.has_value());
  auto obj = json::ParseObject(AsText(*body), {.mode = json::Mode::Strict});
  FUZZ_CHECK(obj.has_value());
  std::string admin, dh, url, roomHash, root, mode, ca, pin;
  std::int64_t v = 0;
  json::ObjectReader r(*obj, json::Mode::Strict);
  r.Field("admin_pubkey", admin).Field("dh_public", dh).Field("discovery_url", url).Field("room_hash", roomHash)
      .Field("root_key", root).Field("server_mode", mode).Field("v", v);
  if (!trust.CA.empty()) r.Field("tls_ca", ca);
  else if (!trust.Pin.empty()) r.Field("tls_pin", pin);
  FUZZ_CHECK(r.Finish().has_value());  // no member beyond these
  FUZZ_CHECK(obj->size() == 7u + (trust.CA.empty() && trust.Pin.empty() ? 0 : 1));
  FUZZ_CHECK(decodesTo(Base64Decode(admin), invite.keys.adminPublicKey));
  FUZZ_CHECK(decodesTo(Base64Decode(dh), invite.keys.inviteDhKey));
  FUZZ_CHECK(decodesTo(Base64Decode(root), invite.keys.inviteRootKey));
  FUZZ_CHECK(IsLowerHex(roomHash, 64) && decodesTo(HexDecode(roomHash), invite.keys.roomHash));
  const std::uint8_t m = invite.keys.modeByte;
  FUZZ_CHECK(mode == (m == 'H' ? "HEAVY" : m == 'L' ? "LIGHT" : ""));
  FUZZ_CHECK(url == asJsonText(invite.discoveryUrl));
  FUZZ_CHECK(v == 3);
  if (!trust.CA.empty()) FUZZ_CHECK(ca == asJsonText(trust.CA));
  else if (!trust.Pin.empty()) FUZZ_CHECK(pin == asJsonText(trust.Pin));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto invite = DecodeCompact(text);
  if (!invite) return 0;
  // What the reader took apart is the body's bytes in their declared places.
  auto body = Base64UrlDecode(text.starts_with(kCompactPrefix) ? text.substr(kCompactPrefix.size()) : text);
  FUZZ_CHECK(body && body->size() == kCompactFixedSize + invite->discoveryUrl.size() && (*body)[0] == kCompactVersion &&
        (*body)[1] == invite->keys.modeByte && AsText(*body).substr(kCompactFixedSize) == invite->discoveryUrl);

  const std::string again = EncodeCompact(*invite);
  auto reread = DecodeCompact(again);
  FUZZ_CHECK(again.starts_with(kCompactPrefix) && reread && same(*invite, *reread));
  FUZZ_CHECK(again == (text.starts_with(kCompactPrefix) ? text : std::string(kCompactPrefix) + std::string(text)));

  // The trust values come from the discovery URL's own bytes, so that odd text
  // reaches them too.
  const std::string_view url = invite->discoveryUrl;
  checkJson(*invite, {.CA = "", .Pin = ""});
  checkJson(*invite, {.CA = "", .Pin = std::string(url.substr(0, url.size() / 2)) + "p"});
  checkJson(*invite, {.CA = std::string(url.substr(url.size() / 2)) + "c", .Pin = "p"});
  return 0;
}
