/*
 * Drives the command line inside the test process: run calls Run with string streams and hands
 * back status, output and errors, which the tests compare as exact text. The table tests cover
 * names, option order and usage without an installation, while the others build a fixture with its
 * own folder, ports and clock. They also look at what a run leaves behind, namely ports still
 * listening and files changed.
 */
#include "home/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/build_stamp.h"
#include "home/installation_fixture_test_util.h"
#include "home/platform.h"

namespace vinu::home {
namespace {

using testutil::installationFixture;

struct outcome {
  int status;
  std::string out, err;
};

// Leaves trustBundle at its default, the keys compiled into the build, which the verify-update
// test depends on. The clock can be replaced because a fixture has its own, and its installation
// has to be judged by that time.
outcome run(std::vector<std::string> args, const Clock& clock = SystemClock::Instance()) {
  std::ostringstream out, err;
  runContext ctx{.clock = &clock, .programDir = "/opt/vinu"};
  const int status = Run(args, out, err, ctx);
  return {status, out.str(), err.str()};
}

TEST(ServiceName, OnlyTheProductNameOrALowerCaseTestUuid) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Each bad UUID differs from the good one in a single respect: upper-case digits, a last group
  // of 11 or of 13, or an underscore in place of the first dash.
  const Case cases[] = {
      {"VINUHome", true},
      {"VINUHomeTest-0123abcd-4567-89ab-cdef-0123456789ab", true},
      {"VINUHomeTest-0123ABCD-4567-89ab-cdef-0123456789ab", false},
      {"VINUHomeTest-0123abcd-4567-89ab-cdef-0123456789a", false},
      {"VINUHomeTest-0123abcd-4567-89ab-cdef-0123456789abc", false},
      {"VINUHomeTest-0123abcd_4567-89ab-cdef-0123456789ab", false},
      {"VINUHomeTest-", false},
      {"vinuhome", false},
      {"VINUHome2", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidServiceName(c.name), c.ok) << c.name;
}

TEST(CommandLine, TheFirstOperationThatAppliesDecides) {
  // An invalid instance name shows on which side of the instance check an operation lies: those
  // before it ignore the name, those after it end with the instance error.
  const std::string bad = "-service-name=Other";
  const std::string versionLine = build::VersionLine("vinu-home");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Most rows name two operations, and the expected text tells which one ran. Rows without a
  // config option use the default home.json in the working directory, so the tests must run where
  // no such file exists: the open error then proves that the operation was reached.
  const std::vector<Case> cases = {
      // The connection check and the build information skip the instance check.
      {{"-connection-check", bad, "-version"}, 1, "", "open home.json: No such file or directory\n"},
      {{"-build-info", bad}, 0, "{\"version\":\"" + std::string(build::Version) + "\"}\n", ""},
      {{"-version", bad}, 1, "", "invalid VINU service instance\n"},
      {{"-version", "-service-name", "VINUHomeTest-0123abcd-4567-89ab-cdef-0123456789ab"}, 0, versionLine, ""},
      {{"-version", "-service-name", "VINUHomeTest-0123ABCD-4567-89ab-cdef-0123456789ab"}, 1, "",
       "invalid VINU service instance\n"},
      {{"-version", "-export-private-qr"}, 0, versionLine, ""},
      // Performed (and failing for want of a home.json here), not the backup.
      {{"-export-private-qr", "-backup", "b.vbk"}, 1, "", "open home.json: No such file or directory\n"},
      {{"-local-certificate", "ca", "-backup", "b.vbk"}, 1, "", "open home.json: No such file or directory\n"},
      {{"-local-certificate", "pinned"}, 1, "", "local certificate mode must be ca or selfsigned\n"},
      // Only the backup, which finds no home.json.
      {{"-backup", "b.vbk", "-restore", "r.vbk"}, 1, "", "open home.json: No such file or directory\n"},
      {{"-restore", "r.vbk"}, 1, "", "-restore-directory is required\n"},
      {{"-verify-update", "pkg", "-certificate-renew"}, 1, "", "open home.json: No such file or directory\n"},
      {{"-certificate-renew", "-setup-public-ip", "203.0.113.9"}, 1, "",
       "correct the setup address in a separate operation\n"},
      {{"-certificate-renew"}, 1, "", "open home.json: No such file or directory\n"},
      {{"-setup-public-ip", "203.0.113.9", "-check"}, 1, "", "open home.json: No such file or directory\n"},
      {{"-check", "-config", "/nonexistent/home.json"}, 1, "",
       "open /nonexistent/home.json: No such file or directory\n"},
      {{"-config", "/nonexistent/home.json"}, 1, "", "open /nonexistent/home.json: No such file or directory\n"},
      {{"-check=maybe"}, 2, "", "*"},
      {{"-no-such-option"}, 2, "", "*"},
      {{"-config"}, 2, "", "*"},
      {{"-h"}, 0, "", "*"},
  };
  for (const auto& c : cases) {
    // A row names no clock, so the system clock is used.
    auto r = run(c.args);
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    // The asterisk stands for the usage text, which is checked by samples instead of in full. It
    // is expected for help with status 0 as well as for bad options with status 2.
    if (c.err == "*") {
      // The usage: every option with its help text and default.
      EXPECT_NE(r.err.find("-service-name string"), std::string::npos) << name;
      EXPECT_NE(r.err.find("SCM instance; alternate VINUHomeTest-UUID is reserved for isolated lifecycle testing"),
                std::string::npos)
          << name;
      EXPECT_NE(r.err.find("(default \"VINUHome\")"), std::string::npos) << name;
      EXPECT_NE(r.err.find("(default \"home.json\")"), std::string::npos) << name;
    } else {
      EXPECT_EQ(r.err, c.err) << name;
    }
  }
}

TEST(CommandLine, CheckValidatesAndFreesThePorts) {
  installationFixture f;
  auto r = run({"-check", "-config", f.configPath}, f.clock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Configuration, certificate/IP and ports checked. Public certificate trust and external reachability "
            "still require verification.\n");
  // Nothing on err, so a script can take any text there as a failure.
  EXPECT_EQ(r.err, "");
  // Nothing is left listening, and nothing was written.
  EXPECT_FALSE(testutil::listening(f.portOf("messenger_listen")));
  // Opening the public port on all addresses is the stronger proof that it was freed, since it
  // would fail if the check still held it.
  auto again = platform::tcpListener::Open("0.0.0.0:" + std::to_string(f.publicPort));
  EXPECT_TRUE(again) << again.error().text();
}

TEST(CommandLine, CheckFindsAMissingBackendBeforeTouchingAPort) {
  installationFixture f;
  // The second of the two programs in checking order, so the loop has to get past a present
  // vinu-messenger to find it.
  std::filesystem::remove(f.binDir + "/vinu-discovery");
  // Another program holds the messenger's port: a check that opened ports
  // first would report that instead.
  auto held = platform::tcpListener::Open(std::string(f.config().at("messenger_listen").as_string()));
  // Without the held port the test would pass even if ports were opened first, so it stops here
  // when the port cannot be taken.
  ASSERT_TRUE(held);
  auto r = run({"-check", "-config", f.configPath}, f.clock);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "missing backend executable: vinu-discovery\n");
  EXPECT_FALSE(testutil::listening(f.publicPort));

  // A folder in place of the program is no program either.
  std::filesystem::create_directory(f.binDir + "/vinu-discovery");
  // Now both are unusable, one absent and one a folder. The absent vinu-messenger is named because
  // it is looked at first.
  std::filesystem::remove(f.binDir + "/vinu-messenger");
  r = run({"-check", "-config", f.configPath}, f.clock);
  EXPECT_EQ(r.err, "missing backend executable: vinu-messenger\n");
  // An empty file is enough, as the check asks only that the path exists and is not a folder. With
  // it in place the error moves on to the folder.
  testutil::writeAll(f.binDir + "/vinu-messenger", "");
  r = run({"-check", "-config", f.configPath}, f.clock);
  EXPECT_EQ(r.err, "missing backend executable: vinu-discovery\n");

  // With both present, the held port is what stops it.
  std::filesystem::remove(f.binDir + "/vinu-discovery");
  testutil::writeAll(f.binDir + "/vinu-discovery", "");
  // The setup is the same but for the programs, so the changed message shows that ports are
  // reached only after both are found.
  r = run({"-check", "-config", f.configPath}, f.clock);
  EXPECT_EQ(r.err, "port unavailable: " + std::string(f.config().at("messenger_listen").as_string()) + "\n");
  // The public port must be closed after a failed reservation too, not only after a successful
  // check.
  EXPECT_FALSE(testutil::listening(f.publicPort));
}

TEST(CommandLine, EngineeringBuildRefusesToVerifyUpdates) {
  installationFixture f;
  // The package is never looked at: there is no key to check it with.
  auto r = run({"-verify-update", f.tmp / "no-such-package", "-config", f.configPath});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "engineering build has no commercial update trust keys\n");
}

// The run itself is the supervisor's tests' business; here: a failure while
// starting is one line and status 1, and no port stays open.
TEST(CommandLine, RunningReportsAStartFailure) {
  auto o = installationFixture::defaults();
  o.turn = false;  // the relay's fixed port may be another test's
  installationFixture f(o);
  auto r = run({"-config", f.configPath}, f.clock);
  EXPECT_EQ(r.status, 1);
  // The failure comes after the ports were reserved, so the last expectation below also covers
  // their release on the way out.
  EXPECT_EQ(r.err, "cannot start vinu-discovery\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(testutil::listening(f.publicPort));
}

// Files no operator should have: each is refused with one line, status 1, and
// the installation folder is left exactly as it was.
TEST(CommandLine, HostileConfigurationsChangeNothing) {
  installationFixture f;
  // Each text replaces the whole home.json: one is very large, one nests 100,000 arrays, one
  // repeats a key, and in the last the byte C3 is not followed by a UTF-8 continuation byte.
  std::vector<std::pair<std::string, std::string>> configs = {
      {"ten megabytes", "{\"public_url\":\"" + std::string(10 << 20, 'a') + "\"}"},
      {"nested", std::string(100000, '[') + std::string(100000, ']')},
      {"duplicate keys", "{\"listen\":\"0.0.0.0:1\",\"listen\":\"0.0.0.0:2\"}"},
      {"not UTF-8", "{\"public_url\":\"https://\xc3\x28\"}"},
  };
  // The length is given because a plain literal would end at the first NUL: 17 characters up to
  // the equals sign, three NULs and the newline make 21.
  std::vector<std::pair<std::string, std::string>> envs = {
      {"NUL bytes", std::string("ADMIN_PUBKEY_B64=\0\0\0\n", 21)},
      {"100,000 lines", [] {
         // Only seven different keys, K0 to K6, so this is a test of repetition as much as of
         // size.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "K" + std::to_string(i % 7) + "=v\n";
         return s;
       }()},
  };
  // Maps each path to its content, with a marker for folders, so that added, removed and rewritten
  // files all show up in one comparison.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir))
      files[e.path().string()] = e.is_regular_file() ? testutil::readAll(e.path().string()) : "<dir>";
    return files;
  };
  const std::string goodConfig = testutil::readAll(f.configPath);
  const std::string goodEnv = f.roomEnv();
  auto check = [&](const std::string& name) {
    // Taken after the bad file was written, so that only changes made by the run itself can
    // differ.
    const auto before = snapshot();
    auto r = run({"-check", "-config", f.configPath}, f.clock);
    EXPECT_EQ(r.status, 1) << name;
    // Needed before the next line: for an empty string, find gives npos and size() - 1 wraps round
    // to the same value, so the comparison would hold.
    ASSERT_FALSE(r.err.empty()) << name;
    // The first newline is also the last character, which means exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << name << ": " << r.err;
    EXPECT_EQ(snapshot(), before) << name;
  };
  for (const auto& [name, text] : configs) {
    testutil::writeAll(f.configPath, text);
    check(name);
  }
  // The good configuration goes back first, so that the room environment alone is at fault in the
  // next loop.
  testutil::writeAll(f.configPath, goodConfig);
  for (const auto& [name, text] : envs) {
    f.setRoomEnv(text);
    check(name);
  }
  f.setRoomEnv(goodEnv);
  // A configuration path that is a folder, or a link to nothing.
  for (const std::string& path : {f.dir, f.tmp / "dangling"}) {
    // Made anew on each pass and removed at its end, because create_symlink throws when the link
    // already exists. Its target is never created.
    std::filesystem::create_symlink(f.tmp / "nowhere", f.tmp / "dangling");
    auto r = run({"-check", "-config", path}, f.clock);
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    std::filesystem::remove(f.tmp / "dangling");
  }
}

}  // namespace
}  // namespace vinu::home
