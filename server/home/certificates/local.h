// Local TLS trust for installations without a publicly trusted certificate: a
// private authority ("ca") that issues the server certificate, or a server
// certificate that signs itself ("selfsigned") and is pinned by clients.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "tools/keygen/invite.h"

namespace vinu::home::certificates {

// The server certificate followed by its PKCS#8 key, written by GenerateLocal.
inline constexpr std::string_view kLocalBundleFile = "tls.local.bundle.pem";
inline constexpr std::string_view kLocalCaKeyFile = "local-ca.key";
inline constexpr std::string_view kLocalCaCertFile = "local-ca.crt";

// The trust value that invitations carry: CA in "ca" mode, Pin in
// "selfsigned" mode.
using LocalTrust = keygen::LocalTrust;

// trust.json: the record with two-space indentation and no final line break,
// the empty member left out.
std::string EncodeTrustRecord(const LocalTrust& trust);

// Creates the directory (0700) and the key material in it, every file 0600.
// Refuses with "existing certificate retained" when the bundle is already
// there. The server certificate names exactly the given literal IP and lasts
// five years; the authority ten.
Result<LocalTrust> GenerateLocal(const std::string& directory, std::string_view address, std::string_view mode,
                                 const Clock& clock = SystemClock::Instance());

}  // namespace vinu::home::certificates
