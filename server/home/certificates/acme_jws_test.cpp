/*
 * Checks signed requests by taking them apart again: the outer object is parsed, its parts are
 * decoded, and the signature is verified over the encoded text through a separate OpenSSL path.
 * The thumbprint is compared with a digest of a JWK written out by hand. Keys are generated for
 * each run, so expected values are derived from the key and not fixed.
 */
#include "home/certificates/acme_jws.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/json.h"

namespace vinu::home::certificates::acme {
namespace {

// A missing member and one that is not a string both give "<absent>", so a comparison fails with a
// readable value instead of an exception.
std::string member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
}

std::string decoded(std::string_view b64url) {
  auto bytes = Base64UrlDecode(b64url);
  return bytes ? ToString(*bytes) : std::string("<not base64url>");
}

// Verifies an ES256 signature (r || s) with OpenSSL's DER interface, apart
// from the key class's own raw verification.
bool verifiesEs256(const crypto::EcdsaP256Key& key, std::string_view signingInput, std::string_view raw) {
  // Two 32-byte numbers, r then s; any other length is not ES256.
  if (raw.size() != 64) return false;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  // The signature object takes over both numbers and frees them with itself, so they must not be
  // freed here.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and leaves it to the caller to free.
  const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key.native())) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLength),
                       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

TEST(AcmeJws, HeaderNamesTheKeyOrTheAccountAndTheSignatureVerifies) {
  const auto key = crypto::EcdsaP256Key::Generate();
  const auto x = key.X();
  const auto y = key.Y();
  struct row {
    std::string kid;
    std::string payload;
  };
  // An empty kid selects the "jwk" branch of the checks below, a set one the "kid" branch.
  const std::vector<row> rows = {
      {"", R"({"termsOfServiceAgreed":true})"},
      {"https://ca.example/acct/17", R"({"identifiers":[{"type":"ip","value":"203.0.113.7"}]})"},
      {"https://ca.example/acct/17", ""},  // POST-as-GET
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kid + " " + r.payload);
    auto jws = SignJws(signer{key, r.kid}, "nonce-1", "https://ca.example/new-order", r.payload);
    ASSERT_TRUE(jws) << jws.error().text();
    auto outer = json::ParseObject(*jws, {.mode = json::Mode::Strict});
    ASSERT_TRUE(outer) << *jws;
    ASSERT_EQ(outer->size(), 3u) << *jws;
    EXPECT_EQ(decoded(member(*outer, "payload")), r.payload);

    auto header = json::ParseObject(decoded(member(*outer, "protected")));
    ASSERT_TRUE(header);
    EXPECT_EQ(member(*header, "alg"), "ES256");
    EXPECT_EQ(member(*header, "nonce"), "nonce-1");
    EXPECT_EQ(member(*header, "url"), "https://ca.example/new-order");
    if (r.kid.empty()) {
      EXPECT_FALSE(header->contains("kid"));
      ASSERT_TRUE(header->contains("jwk") && header->at("jwk").is_object());
      const auto& jwk = header->at("jwk").as_object();
      EXPECT_EQ(member(jwk, "kty"), "EC");
      EXPECT_EQ(member(jwk, "crv"), "P-256");
      EXPECT_EQ(member(jwk, "x"), Base64UrlEncode(x));
      EXPECT_EQ(member(jwk, "y"), Base64UrlEncode(y));
    } else {
      EXPECT_FALSE(header->contains("jwk"));
      EXPECT_EQ(member(*header, "kid"), r.kid);
    }

    // Built from the members as received, since decoding and encoding again could hide a
    // difference from what was signed.
    const std::string signingInput = member(*outer, "protected") + "." + member(*outer, "payload");
    const std::string signature = decoded(member(*outer, "signature"));
    EXPECT_TRUE(verifiesEs256(key, signingInput, signature));
    // A changed input and a foreign key must both fail, which shows that the check depends on each
    // of them.
    EXPECT_FALSE(verifiesEs256(key, signingInput + "x", signature));
    EXPECT_FALSE(verifiesEs256(crypto::EcdsaP256Key::Generate(), signingInput, signature));
  }
}

TEST(AcmeJws, ThumbprintIsTheDigestOfTheCanonicalJwk) {
  const auto key = crypto::EcdsaP256Key::Generate();
  // RFC 7638: the required members only, in lexicographic order, no white space.
  const std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + Base64UrlEncode(key.X()) + R"(","y":")" +
                                Base64UrlEncode(key.Y()) + R"("})";
  EXPECT_EQ(PublicJwk(key), canonical);
  const auto digest = crypto::Sha256(canonical);
  EXPECT_EQ(Thumbprint(key), Base64UrlEncode(digest));
  // A digest has 256 bits: 42 characters of 6 bits carry 252, and one more carries the last 4.
  // There is no padding, hence 43.
  EXPECT_EQ(Thumbprint(key).size(), 43u);
  EXPECT_EQ(KeyAuthorization("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", key),
            "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA." + Thumbprint(key));
  EXPECT_NE(Thumbprint(crypto::EcdsaP256Key::Generate()), Thumbprint(key));
}

}  // namespace
}  // namespace vinu::home::certificates::acme
