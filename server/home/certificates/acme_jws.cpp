/*
 * Turns an ECDSA P-256 account key into the signed JSON bodies and key authorisations that ACME
 * uses. SignJws encodes the header and payload, signs the two joined by a dot and puts all three
 * parts into one object. PublicJwk feeds both the header and Thumbprint, so a change to its bytes
 * changes the digest too.
 */
#include "home/certificates/acme_jws.h"

#include "core/encoding.h"
#include "core/json_writer.h"

namespace vinu::home::certificates::acme {

std::string PublicJwk(const crypto::EcdsaP256Key& key) {
  const auto x = key.X();
  const auto y = key.Y();
  json::Writer w;
  w.BeginObject()
      .Member("crv", "P-256")
      .Member("kty", "EC")
      .Member("x", Base64UrlEncode(ByteView(x.data(), x.size())))
      .Member("y", Base64UrlEncode(ByteView(y.data(), y.size())))
      .EndObject();
  return w.Take();
}

std::string Thumbprint(const crypto::EcdsaP256Key& key) {
  const auto digest = crypto::Sha256(PublicJwk(key));
  return Base64UrlEncode(ByteView(digest.data(), digest.size()));
}

std::string KeyAuthorization(std::string_view token, const crypto::EcdsaP256Key& key) {
  return std::string(token) + "." + Thumbprint(key);
}

Result<std::string> SignJws(const signer& who, std::string_view nonce, std::string_view url,
                            std::string_view payload) {
  json::Writer header;
  header.BeginObject().Member("alg", "ES256");
  if (who.kid.empty())
    header.Key("jwk").Raw(PublicJwk(who.key));
  else
    header.Member("kid", who.kid);
  header.Member("nonce", nonce).Member("url", url).EndObject();

  const std::string protectedPart = Base64UrlEncode(header.str());
  const std::string payloadPart = Base64UrlEncode(payload);
  // The signature covers the encoded text, so these same strings must go into the object below.
  const std::string signingInput = protectedPart + "." + payloadPart;
  // ES256 wants r and s as 64 raw bytes, not DER.
  auto signature = who.key.SignSha256Raw(AsBytes(std::string_view(signingInput)));
  if (!signature) return Wrap(signature, "jws");

  json::Writer jws;
  jws.BeginObject()
      .Member("protected", protectedPart)
      .Member("payload", payloadPart)
      .Member("signature", Base64UrlEncode(ByteView(signature->data(), signature->size())))
      .EndObject();
  return jws.Take();
}

}  // namespace vinu::home::certificates::acme
