#include "tools/home-init/home_init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "core/encoding.h"
#include "home/config.h"
#include "home/installation_fixture_test_util.h"
#include "tools/keygen/invite.h"

namespace vinu::homeinit {
namespace {

using home::testutil::readAll;

int modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

Result<void> systemRandom(std::span<std::uint8_t> b) { return crypto::TryFillRandom(b); }

struct runResult {
  int status;
  std::string out, err;
};

runResult run(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = Run(args, out, err, "/opt/vinu/bin", SystemClock::Instance(), systemRandom);
  return {status, out.str(), err.str()};
}

TEST(HomeInit, MakesAProtectedInstallationThatLoads) {
  vinu::testutil::TempDir tmp;
  const std::string dir = tmp / "room";
  auto r = run({"-public-ip", "203.0.113.7", "-data-dir", dir, "-turn", "-local-certificate", "ca"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installation created for https://203.0.113.7.\nCheck it with: vinu-home -check -config " + dir +
                       "/home.json\n");
  // Secrets are owner-only, and nothing secret was printed.
  EXPECT_EQ(modeOf(dir), 0700);
  for (const char* name : {"room.env", "home.json", "tls.local.bundle.pem", "local-ca.key"})
    EXPECT_EQ(modeOf(dir + "/" + name), 0600) << name;

  auto inst = home::loadInstallation(dir + "/home.json");
  ASSERT_TRUE(inst) << inst.error().text();
  const auto& s = inst->secrets;
  EXPECT_EQ(r.out.find(s.Get("ADMIN_PRIVKEY_B64")), std::string::npos);
  EXPECT_EQ(inst->config.BinDir, "/opt/vinu/bin");
  EXPECT_EQ(inst->config.LocalCertificate, "ca");
  EXPECT_TRUE(inst->config.AccessEnabled);
  EXPECT_EQ(inst->config.Listen, "0.0.0.0:443");
  EXPECT_EQ(s.Get("ACCESS_OWNER_TOKEN").size(), 43u);
  EXPECT_EQ(s.Get("ACCESS_OWNER_CLAIM_SHA256"), crypto::Sha256Hex(s.Get("ACCESS_OWNER_TOKEN")));
  EXPECT_GE(s.Get("CALLS_TURN_SECRET").size(), 32u);

  // The invitation carries the authority, and the join link the public URL.
  const std::string& code = s.Get("INVITE_COMPACT");
  ASSERT_TRUE(code.starts_with("VINU3."));
  auto json = Base64UrlDecode(code.substr(6));
  ASSERT_TRUE(json);
  auto invite = json::ParseObject(AsText(*json));
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->at("tls_ca").as_string(),
            Base64Encode(*Base64Decode(std::string(invite->at("tls_ca").as_string()))));
  EXPECT_EQ(invite->at("discovery_url").as_string(), "https://203.0.113.7");
  EXPECT_EQ(invite->at("room_hash").as_string(), s.Get("ROOM_HASH"));
  EXPECT_EQ(s.Get("JOIN_URL"), "https://203.0.113.7/i/#" + code);
}

TEST(HomeInit, RefusesToTouchAnythingThatExists) {
  vinu::testutil::TempDir tmp;
  const std::string dir = tmp / "room";
  std::filesystem::create_directory(dir);
  home::testutil::writeAll(dir + "/keep.txt", "mine");
  auto r = run({"-public-ip", "203.0.113.7", "-data-dir", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "data folder " + dir + " is not empty; nothing was changed\n");
  EXPECT_EQ(readAll(dir + "/keep.txt"), "mine");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  home::testutil::writeAll(tmp / "file", "x");
  r = run({"-public-ip", "203.0.113.7", "-data-dir", tmp / "file"});
  EXPECT_EQ(r.err, "data folder " + (tmp / "file") + " exists and is not a folder\n");

  // An empty folder is used.
  std::filesystem::create_directory(tmp / "empty");
  r = run({"-public-ip", "203.0.113.7", "-data-dir", tmp / "empty", "-port", "8443"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto cfg = home::readConfig(tmp / "empty/home.json");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->PublicURL, "https://203.0.113.7:8443");
}

TEST(HomeInit, BadRequestsLeaveNothingBehind) {
  vinu::testutil::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string dir = tmp / "room";
  const std::vector<Case> cases = {
      {{"-data-dir", dir}, 2, "-public-ip and -data-dir are required\n"},
      {{"-public-ip", "vinu.example", "-data-dir", dir}, 1, "-public-ip must be a literal IP address\n"},
      {{"-public-ip", "0.0.0.0", "-data-dir", dir}, 1, "-public-ip must be a literal IP address\n"},
      {{"-public-ip", "2001:db8::7", "-data-dir", dir, "-turn"}, 1,
       "the TURN relay serves IPv4 only; leave out -turn for an IPv6 address\n"},
      {{"-public-ip", "203.0.113.7", "-data-dir", dir, "-port", "0"}, 1, "-port must be from 1 to 65535\n"},
      {{"-public-ip", "203.0.113.7", "-data-dir", dir, "-local-certificate", "public"}, 1,
       "-local-certificate must be ca or selfsigned\n"},
      {{"-public-ip", "203.0.113.7", "-data-dir", dir, "-room", "a\nb"}, 1,
       "room label must not contain control characters\n"},
      // Caught only by loading what was made: the folder goes again.
      {{"-public-ip", "203.0.113.7", "-data-dir", dir, "-messenger-listen", "0.0.0.0:18080"}, 1,
       "the new installation does not load: backend listeners must be loopback only\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << c.err;
  }

  // A failing random source is reported, and the folder removed.
  initOptions o;
  o.publicIp = "203.0.113.7";
  o.dataDir = dir;
  o.binDir = tmp.path();
  auto made = CreateInstallation(o, SystemClock::Instance(), [](std::span<std::uint8_t>) -> Result<void> {
    return Fail("random source failed");
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "random source failed");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vinu::homeinit
