// -setup-public-ip: an installation set up for automatic IP certificates
// whose public address was mistyped gets the right one in home.json, in
// room.env's invitation lines and in the bootstrap QR image, with every key
// kept; only while nobody has used it (no certificate, nobody in the access
// state). The three files are backed up first and put back together if any
// replacement fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::home {

// Replaces one file: a new ".setup-*.new" (0600) in the same folder, flushed,
// renamed over path; the temporary file never stays behind.
Result<void> replaceSetupFile(const std::string& path, std::string_view content);

struct setupAddressOptions {
  // How each of the three files is replaced; tests inject failures here.
  // Putting the old contents back always uses replaceSetupFile.
  std::function<Result<void>(const std::string& path, std::string_view content)> replaceFile;
};

// The backup folder's name begins with this, in the data folder.
inline constexpr std::string_view kAddressBackupPrefix = "before-address-correction-";

Result<void> correctSetupAddress(const std::string& configPath, std::string_view newIp,
                                 const setupAddressOptions& options = {});

}  // namespace vinu::home
