// The ACME settings: the "acme" record of home.json. Only the two directories
// of the public authority we support are accepted, and the operator must have
// accepted its terms explicitly.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::home::certificates {

inline constexpr std::string_view kProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kStagingDirectory = "https://acme-staging-v02.api.letsencrypt.org/directory";

struct Config {
  std::string Email;         // "email"
  std::string Directory;     // "directory"
  bool AcceptTerms = false;  // "accept_terms"
  std::int64_t HTTPPort = 0;  // "http_port": 0 means 80
};

// The local TCP port of the HTTP-01 responder.
std::int64_t LocalHTTPPort(const Config& cfg);

// "invalid ACME local HTTP port", then "ACME requires email, explicit terms
// acceptance and approved directory".
Result<void> Validate(const Config& cfg);

}  // namespace vinu::home::certificates
