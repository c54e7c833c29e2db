// vinu-home-init: a complete, valid installation folder for one public IP,
// without the Windows setup wizard: room keys, the derived call access key,
// the optional TURN secret and owner token, home.json with loopback backends,
// and a local TLS certificate for the IP. It never overwrites anything.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "tools/keygen/keygen.h"

namespace vinu::homeinit {

struct initOptions {
  std::string publicIp;
  std::string dataDir;
  std::int64_t port = 443;
  std::string binDir;  // the backends' folder, written as an absolute path
  std::string messengerListen = "127.0.0.1:18080";
  std::string discoveryListen = "127.0.0.1:18081";
  bool turn = false;
  bool access = true;
  std::string localCertificate = "selfsigned";  // or "ca"
  std::string roomLabel = "vinu-room";
  std::int64_t ownerClaimDays = 7;
};

// What was made, for the operator's summary.
struct createdInstallation {
  std::string configPath;
  std::string publicUrl;
};

// Creates the folder (it must not exist, or be empty) and everything in it,
// then loads the result as vinu-home would; on any failure the folder is
// removed again when this call created it.
Result<createdInstallation> CreateInstallation(const initOptions& o, const Clock& clock,
                                               const keygen::RandomSource& random);

// The program: options, CreateInstallation, a summary on out. Returns 0, 1
// (one line on err) or 2 (bad command line).
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const std::string& programDir,
        const Clock& clock, const keygen::RandomSource& random);

}  // namespace vinu::homeinit
