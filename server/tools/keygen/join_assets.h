// The files a join page is built from: the QR image a phone scans and a script
// that hands the invitation code to the page.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::keygen {

// Edge length of vinu-keygen's QR image in pixels.
inline constexpr int kJoinQrPixels = 512;

// Creates dir with its missing parents (0755) and writes, each 0644 and
// replaced whole:
//   qr.png     QR code (level M, 512 by 512) of "vinu://join/" + code
//   invite.js  window.VINU_INVITE="<code>";
Result<void> writeJoinAssets(const std::string& dir, std::string_view code);

// The text of invite.js for a code.
std::string inviteScript(std::string_view code);

// A double-quoted JavaScript string literal holding s: quotes and backslashes
// escaped, and invalid UTF-8 written as U+FFFD.
std::string strconvQuote(std::string_view s);

}  // namespace vinu::keygen
