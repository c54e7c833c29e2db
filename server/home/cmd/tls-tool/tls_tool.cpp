/*
 * Parses the options, has the key material generated in the chosen folder, and stores the trust
 * record beside it, stopping at the first step that fails.
 */
#include "home/cmd/tls-tool/tls_tool.h"

#include <ostream>

#include "core/files.h"
#include "core/options.h"
#include "home/certificates/local.h"

namespace vinu::home::tlstool {

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const Clock& clock) {
  OptionSet set("vinu-tls-tool");
  std::string ip, outDir, mode;
  set.String("ip", &ip, "", "server public IP");
  set.String("out", &outDir, "", "protected output directory");
  set.String("mode", &mode, "ca", "ca or selfsigned");
  auto parsed = set.Parse(args, err);
  // Covers help as well as a bad option; the parser supplies the status, 0 or 2.
  if (parsed.done()) return parsed.exitStatus;
  if (ip.empty() || outDir.empty()) {
    err << "Specify -ip and -out\n";
    return 1;
  }
  auto trust = certificates::GenerateLocal(outDir, ip, mode, clock);
  if (!trust) {
    err << trust.error().text() << "\n";
    return 1;
  }
  // Written last, so when generation refuses a folder that already holds a certificate, the
  // earlier trust.json stays as it was.
  auto wrote = files::WriteAtomic(files::JoinPath(outDir, kTrustFile), certificates::EncodeTrustRecord(*trust),
                                  files::Access::Secret);
  if (!wrote) {
    err << wrote.error().text() << "\n";
    return 1;
  }
  out << "TLS created. Pass trust.json to vinu-keygen -tls-trust. Never share private keys or the bundle.\n";
  return 0;
}

}  // namespace vinu::home::tlstool
