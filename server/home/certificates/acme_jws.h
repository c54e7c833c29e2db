// JSON Web Signatures for ACME requests (RFC 8555 section 6.2, RFC 7515
// flattened serialization) made with the account's ECDSA P-256 key, and the
// key's JWK thumbprint (RFC 7638) that HTTP-01 key authorisations end with.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/error.h"

namespace vinu::home::certificates::acme {

// The public key as a JWK with exactly the required members in lexicographic
// order and no white space: the form the thumbprint is computed over, and a
// valid "jwk" header value as well.
std::string PublicJwk(const crypto::EcdsaP256Key& key);

// base64url(SHA-256(PublicJwk(key))).
std::string Thumbprint(const crypto::EcdsaP256Key& key);

// "<token>.<thumbprint>": what the HTTP-01 responder answers for the token.
std::string KeyAuthorization(std::string_view token, const crypto::EcdsaP256Key& key);

// Who the signer says it is: the account URL once the account exists ("kid"),
// the public key itself before that ("jwk", newAccount only).
struct signer {
  const crypto::EcdsaP256Key& key;
  std::string_view kid;  // empty: identify by "jwk"
};

// A flattened JWS object ready to be POSTed as application/jose+json. The
// protected header carries alg ES256, the key or key id, the nonce and the
// request URL; an empty payload makes a POST-as-GET.
Result<std::string> SignJws(const signer& who, std::string_view nonce, std::string_view url,
                            std::string_view payload);

}  // namespace vinu::home::certificates::acme
