// The owner and bootstrap QR images: the owner's claim code and the room's
// invitation, written into the protected data folder for the operator to show
// on this machine's own screen. They are never served.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::home {

inline constexpr std::string_view kOwnerQrFile = "owner-activation.png";
inline constexpr std::string_view kBootstrapQrFile = "bootstrap-room.png";
inline constexpr std::string_view kOwnerCodePrefix = "VINUOWNER1.";
inline constexpr int kPrivateQrPixels = 768;

// Reads home.json and room.env (with every check), then writes both images,
// each only when its bytes differ from what is on disk, so that a repeat with
// unchanged secrets writes nothing.
Result<void> exportPrivateQR(const std::string& configPath);

}  // namespace vinu::home
