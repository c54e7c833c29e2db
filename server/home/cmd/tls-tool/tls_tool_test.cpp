/*
 * Calls the tool's Run in-process with real temporary folders and checks what a user would see:
 * the status, the two streams and the files left behind. The first test generates both kinds of
 * trust and reads the record back with the parser of the key generator, which is its consumer. The
 * second goes through a table of refused command lines and the help request.
 */
#include "home/cmd/tls-tool/tls_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/test_temp_dir.h"
#include "tools/keygen/invite.h"

namespace vinu::home::tlstool {
namespace {

struct outcome {
  int status;
  std::string out, err;
};

// Leaves the clock argument at its default, so the certificates are dated by system time.
outcome run(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kDone = "TLS created. Pass trust.json to vinu-keygen -tls-trust. Never share private keys or the bundle.\n";

TEST(TlsTool, WritesTheTrustRecordOfEachMode) {
  vinu::testutil::TempDir tmp;
  // Mixes the accepted spellings on purpose: two dashes, one dash with a separate value, and a
  // value joined by an equals sign.
  auto selfsigned = run({"--ip", "203.0.113.7", "-out", tmp / "pin", "-mode=selfsigned"});
  EXPECT_EQ(selfsigned.status, 0) << selfsigned.err;
  EXPECT_EQ(selfsigned.out, kDone);
  const std::string pinRecord = readAll(tmp / "pin/trust.json");
  auto pin = keygen::ParseTrustRecord(pinRecord);
  ASSERT_TRUE(pin) << pinRecord;
  // The pin differs from run to run, so the expected text is rebuilt from the parsed value. This
  // fixes the layout exactly: two spaces of indent and no final newline.
  EXPECT_EQ(pinRecord, "{\n  \"tls_pin\": \"" + pin->Pin + "\"\n}");
  EXPECT_EQ(pin->Pin.size(), 64u);

  // Without -mode the authority variant is made. Neither "ca" nor "nested" exists yet, so the run
  // must create both.
  auto ca = run({"-ip", "2001:db8::7", "-out", tmp / "ca/nested"});
  EXPECT_EQ(ca.status, 0) << ca.err;
  const std::string caRecord = readAll(tmp / "ca/nested/trust.json");
  auto caTrust = keygen::ParseTrustRecord(caRecord);
  ASSERT_TRUE(caTrust) << caRecord;
  EXPECT_EQ(caRecord, "{\n  \"tls_ca\": \"" + caTrust->CA + "\"\n}");
  for (const char* name : {"tls.local.bundle.pem", "local-ca.key", "local-ca.crt", "trust.json"}) {
    const auto perms = std::filesystem::status(tmp / ("ca/nested/" + std::string(name))).permissions();
    // Compares for equality, so even one group or world permission bit fails.
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << name;
  }

  // A second run into the same folder keeps the first one's files.
  auto again = run({"-ip", "203.0.113.7", "-out", tmp / "pin", "-mode", "selfsigned"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "existing certificate retained\n");
  EXPECT_EQ(readAll(tmp / "pin/trust.json"), pinRecord);
}

TEST(TlsTool, RefusalsAndStatuses) {
  vinu::testutil::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // "*": the usage
  };
  const std::vector<Case> cases = {
      {{}, 1, "Specify -ip and -out\n"},
      {{"-ip", "203.0.113.7"}, 1, "Specify -ip and -out\n"},
      {{"-ip", "vinu.example", "-out", tmp / "a"}, 1, "literal server IP required\n"},
      {{"-ip", "203.0.113.7", "-out", tmp / "b", "-mode", "pinned"}, 1, "mode must be ca or selfsigned\n"},
      {{"-port", "1"}, 2, "*"},
      {{"-help"}, 0, "*"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.out, "");
    if (c.err == "*") {
      // Looks for two option descriptions instead of the full usage, which keeps the test
      // independent of its layout.
      EXPECT_NE(r.err.find("protected output directory"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("ca or selfsigned"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // The host name is refused before its output folder is created.
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
}

}  // namespace
}  // namespace vinu::home::tlstool
