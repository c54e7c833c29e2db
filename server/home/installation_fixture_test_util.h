// For tests: a valid installation in a temporary folder, made the way
// vinu-home-init makes one, with helpers to spoil one thing at a time.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/test_ports.h"
#include "core/test_temp_dir.h"
#include "home/config.h"
#include "tools/home-init/home_init.h"

namespace vinu::home::testutil {

using vinu::testutil::anyFreePort;

// A free port outside the relay range that vinu-home-init gives TURN, so that
// the installation made with it loads.
inline int freePort() {
  for (;;) {
    const int port = anyFreePort();
    if (port < 49160 || port > 49200) return port;
  }
}

using vinu::testutil::listening;

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class installationFixture {
 public:
  // 2027-01-15: the certificate made now is valid from ten minutes before.
  static constexpr std::int64_t kNow = 1'800'000'000;
  static constexpr const char* kPublicIp = "203.0.113.7";

  // now: the fixture's clock; a test that talks TLS with a real client (which
  // checks validity against the real time) passes the real time.
  explicit installationFixture(homeinit::initOptions o = defaults(), std::int64_t now = kNow)
      : clock(ManualClock::AtUnix(now)) {
    dir = tmp / "inst";
    binDir = tmp / "bin";
    std::filesystem::create_directories(binDir);
    writeAll(binDir + "/vinu-messenger", "");
    writeAll(binDir + "/vinu-discovery", "");
    o.dataDir = dir;
    o.binDir = binDir;
    publicPort = static_cast<int>(o.port);
    auto made = homeinit::CreateInstallation(o, clock, [](std::span<std::uint8_t> b) -> Result<void> {
      return crypto::TryFillRandom(b);
    });
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    configPath = dir + "/home.json";
  }

  static homeinit::initOptions defaults() {
    homeinit::initOptions o;
    o.publicIp = kPublicIp;
    int ports[3];
    do {
      for (int& p : ports) p = freePort();
    } while (ports[0] == ports[1] || ports[1] == ports[2] || ports[0] == ports[2]);
    o.port = ports[0];
    o.messengerListen = "127.0.0.1:" + std::to_string(ports[1]);
    o.discoveryListen = "127.0.0.1:" + std::to_string(ports[2]);
    o.turn = true;
    o.access = true;
    return o;
  }

  boost::json::object config() const {
    auto obj = json::ParseObject(readAll(configPath));
    EXPECT_TRUE(obj) << configPath;
    return obj ? *obj : boost::json::object();
  }
  void setConfig(const boost::json::object& obj) const { writeAll(configPath, boost::json::serialize(obj)); }

  std::string roomEnvPath() const { return dir + "/room.env"; }
  std::string roomEnv() const { return readAll(roomEnvPath()); }
  void setRoomEnv(std::string_view text) const { writeAll(roomEnvPath(), text); }

  // Port of a listen address in home.json.
  int portOf(std::string_view key) const {
    std::string v(config().at(key).as_string());
    return std::stoi(v.substr(v.rfind(':') + 1));
  }

  vinu::testutil::TempDir tmp;
  ManualClock clock;
  std::string dir, binDir, configPath;
  int publicPort = 0;
};

}  // namespace vinu::home::testutil
