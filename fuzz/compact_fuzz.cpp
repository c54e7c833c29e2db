// The compact-code reader refuses or accepts any text without crashing; what it
// accepts encodes back to a code that reads as the same invitation, and its
// keys make a JSON invitation our own parser reads.
#include <cstdint>
#include <cstdlib>

#include "core/encoding.h"
#include "core/json.h"
#include "tools/keygen/invite.h"

namespace {

bool same(const vinu::keygen::CompactInvite& a, const vinu::keygen::CompactInvite& b) {
  return a.keys.modeByte == b.keys.modeByte && a.keys.roomHash == b.keys.roomHash &&
         a.keys.adminPublicKey == b.keys.adminPublicKey && a.keys.inviteRootKey == b.keys.inviteRootKey &&
         a.keys.inviteDhKey == b.keys.inviteDhKey && a.discoveryUrl == b.discoveryUrl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vinu::keygen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto invite = DecodeCompact(text);
  if (!invite) return 0;
  const std::string again = EncodeCompact(*invite);
  auto reread = DecodeCompact(again);
  if (!again.starts_with(kCompactPrefix) || !reread || !same(*invite, *reread)) std::abort();
  const std::string json = EncodeJsonInvite(invite->keys, invite->discoveryUrl, {.CA = "", .Pin = "p"});
  auto body = vinu::Base64UrlDecode(std::string_view(json).substr(kJsonPrefix.size()));
  if (!body || !vinu::json::ParseObject(vinu::AsText(*body), {.mode = vinu::json::Mode::Strict})) std::abort();
  return 0;
}
