#include <algorithm>

#include "core/encoding.h"
#include "core/text.h"
#include "tools/keygen/invite.h"

namespace vinu::keygen {
namespace {

constexpr std::size_t kModeAt = 1;
constexpr std::size_t kRoomHashAt = 2;
constexpr std::size_t kAdminAt = 34;
constexpr std::size_t kRootAt = 66;
constexpr std::size_t kDhAt = 98;

void put(Bytes& body, std::size_t at, const Key32& key) { std::copy(key.begin(), key.end(), body.begin() + at); }

Key32 take(const Bytes& body, std::size_t at) {
  Key32 key;
  std::copy_n(body.begin() + at, key.size(), key.begin());
  return key;
}

// Decodes one 32-byte value; a text of the wrong form or length fails with word.
Result<Key32> key32(Result<Bytes> decoded, const char* word) {
  if (!decoded || decoded->size() != 32) return Fail(word);
  Key32 key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

// Standard base64 of exactly 32 bytes, as the room secrets hold keys.
Result<Key32> b64(std::string_view text, const char* word) {
  return key32(Base64Decode(text::TrimSpace(text)), word);
}

}  // namespace

std::string EncodeCompact(const CompactInvite& invite) {
  Bytes body(kCompactFixedSize);
  body[0] = kCompactVersion;
  body[kModeAt] = invite.keys.modeByte;
  put(body, kRoomHashAt, invite.keys.roomHash);
  put(body, kAdminAt, invite.keys.adminPublicKey);
  put(body, kRootAt, invite.keys.inviteRootKey);
  put(body, kDhAt, invite.keys.inviteDhKey);
  body.insert(body.end(), invite.discoveryUrl.begin(), invite.discoveryUrl.end());
  return std::string(kCompactPrefix) + Base64UrlEncode(body);
}

Result<CompactInvite> DecodeCompact(std::string_view code) {
  if (code.starts_with(kCompactPrefix)) code.remove_prefix(kCompactPrefix.size());
  auto body = Base64UrlDecode(code);
  if (!body) return Fail("compact invitation is not base64url");
  if (body->size() < kCompactFixedSize) return Fail("compact invitation too short");
  if ((*body)[0] != kCompactVersion) return Fail("unsupported compact invitation version");
  CompactInvite invite;
  invite.keys.modeByte = (*body)[kModeAt];
  invite.keys.roomHash = take(*body, kRoomHashAt);
  invite.keys.adminPublicKey = take(*body, kAdminAt);
  invite.keys.inviteRootKey = take(*body, kRootAt);
  invite.keys.inviteDhKey = take(*body, kDhAt);
  invite.discoveryUrl.assign(body->begin() + kCompactFixedSize, body->end());
  return invite;
}

std::string_view ServerModeName(std::uint8_t modeByte) {
  if (modeByte == 'L') return "LIGHT";
  if (modeByte == 'H') return "HEAVY";
  return "";
}

Result<CompactInvite> CompactFromTexts(const InviteTexts& texts) {
  CompactInvite invite;
  const std::string mode = text::ToUpperAscii(text::TrimSpace(texts.mode));
  if (mode == "HEAVY") invite.keys.modeByte = 'H';
  else if (mode == "LIGHT") invite.keys.modeByte = 'L';
  else return Fail("mode");

  auto roomHash = key32(HexDecode(text::TrimSpace(texts.roomHash)), "room_hash");
  if (!roomHash) return Fail(roomHash.error());
  auto admin = b64(texts.adminPubkey, "admin");
  if (!admin) return Fail(admin.error());
  auto root = b64(texts.rootKey, "root");
  if (!root) return Fail(root.error());
  auto dh = b64(texts.dhPublic, "dh");
  if (!dh) return Fail(dh.error());
  invite.keys.roomHash = *roomHash;
  invite.keys.adminPublicKey = *admin;
  invite.keys.inviteRootKey = *root;
  invite.keys.inviteDhKey = *dh;

  std::string_view url = text::TrimSpace(texts.discoveryUrl);
  while (url.ends_with('/')) url.remove_suffix(1);
  invite.discoveryUrl = std::string(url);
  return invite;
}

}  // namespace vinu::keygen
