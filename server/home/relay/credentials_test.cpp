/*
 * Checks the credential and nonce rules against fixed times, so no result depends on the real
 * clock. Passwords and keys are compared with values computed elsewhere, while the acceptance
 * window is tried from a table of user names. Nonces come from a minter with a random key, so
 * those checks look at length and verdict, not at exact text.
 */
#include "home/relay/credentials.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace vinu::home::relay {
namespace {

// Exactly 32 characters, the shortest secret accepted; the last table row cuts one off and must be
// refused.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

TEST(Credentials, PasswordAndKeyMatchValuesComputedWithPython) {
  // python3: base64(hmac(secret, user, sha1)); md5(user:vinu-home:password)
  EXPECT_EQ(Password(kSecret, "1800003600:0123456789abcdef"), "mzY6Owjkabl6fvjD4EAjdR+IO4W=");
  // The time given is 3600 seconds before the expiry, inside the seven-hour window, so a key is
  // returned.
  auto key = CredentialKey(kSecret, "1800003600:0123456789abcdef", 1800000000);
  ASSERT_TRUE(key);
  EXPECT_EQ(HexEncode(*key), "b3a149bbae23e2cc519aad083f249d41");
}

TEST(Credentials, UserNameFormAndExpiryWindow) {
  const std::int64_t now = 1800000000;
  // The secret is part of the row so that the last case can pair an otherwise acceptable user name
  // with a short one.
  struct Row {
    std::string user;
    std::string_view secret;
    bool accepted;
  };
  const Row rows[] = {
      {"1800021600:0123456789abcdef", kSecret, true},                 // six hours ahead, as issued
      {"1800000001:0123456789abcdef", kSecret, true},                 // one second left
      {"1800025200:0123456789abcdef", kSecret, true},                 // exactly seven hours ahead
      {"1800025201:0123456789abcdef", kSecret, false},                // further than seven hours
      {"1800000000:0123456789abcdef", kSecret, false},                // expires now
      {"1799999999:0123456789abcdef", kSecret, false},                // expired
      {"1800021600:0123456789ABCDEF", kSecret, false},                // upper-case identifier
      {"1800021600:0123456789abcde", kSecret, false},                 // 15 characters
      {"1800021600:0123456789abcdef0", kSecret, false},               // 17 characters
      {"1800021600:0123456789abcdeg", kSecret, false},                // not hex
      {"1800021600:0123:56789abcdef", kSecret, false},                // second colon
      {"1800021600", kSecret, false},                                 // no colon
      {"18000216x0:0123456789abcdef", kSecret, false},                // expiry not a number
      {":0123456789abcdef", kSecret, false},                          // empty expiry
      {"99999999999999999999:0123456789abcdef", kSecret, false},      // beyond 64 bits
      {"1800021600:0123456789abcdef", kSecret.substr(0, 31), false},  // short secret
  };
  for (const auto& row : rows)
    EXPECT_EQ(CredentialKey(row.secret, row.user, now).has_value(), row.accepted) << row.user;
}

TEST(Credentials, NoncesAreBoundToTheClientAndExpire) {
  NonceMinter minter;
  const std::uint32_t client = 0x7F000001;
  const std::string nonce = minter.Make(client, 1000);
  EXPECT_EQ(nonce.size(), 48u);
  EXPECT_EQ(minter.Verify(nonce, client, 1000), NonceMinter::Check::Good);
  // Issued at 1000 with a lifetime of 600, the nonce is good at 1599 and stale from 1600 on.
  EXPECT_EQ(minter.Verify(nonce, client, 1000 + kNonceLifetimeSeconds - 1), NonceMinter::Check::Good);
  EXPECT_EQ(minter.Verify(nonce, client, 1000 + kNonceLifetimeSeconds), NonceMinter::Check::Stale);
  EXPECT_EQ(minter.Verify(nonce, client, 999), NonceMinter::Check::Stale);  // issued in the future
  EXPECT_EQ(minter.Verify(nonce, client + 1, 1000), NonceMinter::Check::Invalid);
  // Character 15 is the last hex digit of the time: 1000 is 3e8, so the change gives 3e0, or 992.
  // That would be only 8 seconds old, which leaves the MAC as the sole reason to refuse it.
  std::string tampered = nonce;
  tampered[15] = tampered[15] == '0' ? '1' : '0';  // moves the issue time
  EXPECT_EQ(minter.Verify(tampered, client, 1000), NonceMinter::Check::Invalid);
  // The length test refuses this before any digits are parsed.
  EXPECT_EQ(minter.Verify("", client, 1000), NonceMinter::Check::Invalid);
  EXPECT_EQ(NonceMinter().Verify(nonce, client, 1000), NonceMinter::Check::Invalid);  // another relay's key
}

}  // namespace
}  // namespace vinu::home::relay
