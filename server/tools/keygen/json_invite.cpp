#include <boost/json/object.hpp>

#include "core/encoding.h"
#include "core/json.h"
#include "tools/keygen/invite.h"

namespace vinu::keygen {

std::string EncodeJsonInvite(const InviteKeys& keys, std::string_view discoveryUrl, const LocalTrust& trust) {
  // A generic object is written as a map, keys in byte order, which is the
  // order clients expect; the writer's escaping ("<" ">" "&" as \u003c...)
  // applies to every string.
  boost::json::object o;
  o["admin_pubkey"] = Base64Encode(keys.adminPublicKey);
  o["dh_public"] = Base64Encode(keys.inviteDhKey);
  o["discovery_url"] = discoveryUrl;
  o["room_hash"] = HexEncode(keys.roomHash);
  o["root_key"] = Base64Encode(keys.inviteRootKey);
  o["server_mode"] = ServerModeName(keys.modeByte);
  if (!trust.CA.empty()) o["tls_ca"] = trust.CA;
  else if (!trust.Pin.empty()) o["tls_pin"] = trust.Pin;
  o["v"] = 3;
  return std::string(kJsonPrefix) + Base64UrlEncode(json::Serialize(o));
}

std::string JoinUrl(std::string_view discoveryUrl, std::string_view code) {
  return std::string(discoveryUrl) + "/i/#" + std::string(code);
}

std::string JoinApp(std::string_view code) { return std::string(kJoinAppPrefix) + std::string(code); }

}  // namespace vinu::keygen
