// Moving a freshly set-up installation to local TLS trust: a certificate of
// its own (private authority or pinned self-signed), the invitation turned
// into a JSON invitation that tells devices how to trust it, room.env and
// home.json rewritten, the private QR images renewed. Allowed once, and only
// before anybody has joined.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace vinu::home {

inline constexpr std::string_view kBeforeLocalCertificateSuffix = ".before-local-certificate";

struct localCertificateOptions {
  const Clock* clock = &SystemClock::Instance();
  // Replaces a whole file; tests make it fail to show what a failed step leaves.
  std::function<Result<void>(const std::string& path, std::string_view data)> replaceFile;
};

Result<void> localCertificate(const std::string& configPath, std::string_view mode,
                              const localCertificateOptions& options = {});

}  // namespace vinu::home
