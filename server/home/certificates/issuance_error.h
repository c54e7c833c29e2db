// What the operator reads when a certificate could not be obtained: one
// line in Russian saying what to do, then the technical cause with every link
// masked and the length bounded, so that the message is safe to show and to
// paste into a support request.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace vinu::home::certificates {

// The longest technical detail kept, in bytes.
inline constexpr std::size_t kIssuanceDetailBytes = 2400;

// localPort is the HTTP-01 responder's port, named in the advice.
Error issuanceError(const Error& failure, std::int64_t localPort);

}  // namespace vinu::home::certificates
