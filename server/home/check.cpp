#include "home/check.h"

#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "home/platform.h"

namespace vinu::home {

Result<checkedInstallation> checkInstallation(const std::string& configPath, const Clock& clock) {
  // 1. Configuration, certificate, secrets.
  auto inst = loadInstallation(configPath, clock);
  if (!inst) return Fail(inst.error());

  // 2. Backend programs: present and not folders. Whether they run is the
  // supervisor's business at start; a missing one is found here, before any
  // port is opened.
  for (const char* program : {"vinu-messenger", "vinu-discovery"}) {
    std::error_code ec;
    const auto path = files::JoinPath(inst->config.BinDir, platform::ExecutableName(program));
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
      return Fail(std::string("missing backend executable: ") + program);
  }

  // 3. Ports.
  auto listeners = reserveAddresses(inst->config);
  if (!listeners) return Fail(listeners.error());
  return checkedInstallation{.inst = std::move(*inst), .listeners = std::move(*listeners)};
}

}  // namespace vinu::home
