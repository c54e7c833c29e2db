/*
 * Runs the whole program in memory, with arguments in and exit status, output and error text out,
 * and compares all three exactly. FixedRandom makes a new room come out with known keys, so the
 * expected lines can be put together from the shared test texts by normalLines and inviteLines.
 * Most tests are tables handed to KeygenRun::check; those that need files make them in the
 * fixture's temporary folder. The last test uses the system's random source and can therefore only
 * check that two runs differ.
 */
#include "tools/keygen/keygen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/build_stamp.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/test_temp_dir.h"
#include "core/text.h"
#include "tools/keygen/test_keys.h"

namespace vinu::keygen {
namespace {

namespace fs = std::filesystem;
namespace tk = testkeys;

// Hands out the test key material in the order keys are made (Ed25519 seed,
// invite root key, X25519 private key) and fails from draw failAt on.
class FixedRandom {
 public:
  // The default of 3 lets all three draws succeed; 0 fails the first, and 2 fails the X25519
  // private key.
  explicit FixedRandom(int failAt = 3) : failAt_(failAt) {}
  Result<void> operator()(std::span<std::uint8_t> out) {
    static const std::string_view blocks[] = {tk::kSeedHex, tk::kRootHex, tk::kDhPrivateHex};
    // A fourth draw or a buffer of another size is also refused, so a change in how keys are drawn
    // shows up as a failed run.
    if (draws_ >= failAt_ || draws_ >= 3 || out.size() != 32) return Fail("random source failed");
    auto bytes = HexDecode(blocks[draws_++]).value();
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return {};
  }

 private:
  int failAt_;
  int draws_ = 0;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The default source is built anew for each call, so every run starts again at the first block and
// two runs without a source of their own make the same room.
Outcome run(std::vector<std::string> args, RandomSource random = FixedRandom()) {
  std::ostringstream out, err;
  int status = Run(args, out, err, random);
  return {status, out.str(), err.str()};
}

// The seven lines a new room prints before its invitation. The order is part of the expectation,
// as the output is compared as one string.
std::string normalLines(std::string_view label, std::string_view mode) {
  return "ROOM_ID=" + std::string(label) + "\nROOM_HASH=" + std::string(tk::kRoomHash) +
         "\nADMIN_PUBKEY_B64=" + std::string(tk::kAdminPub) + "\nADMIN_PRIVKEY_B64=" + std::string(tk::kAdminPriv) +
         "\nINVITE_ROOT_KEY_B64=" + std::string(tk::kRoot) + "\nINVITE_DH_PUBLIC_B64=" + std::string(tk::kDh) +
         "\nSERVER_MODE=" + std::string(mode) + "\n";
}

// Code and URL are given separately because they may differ: for "room.example//" the JOIN_URL
// line keeps a slash that the compact code has dropped. Without a URL both join lines are absent.
std::string inviteLines(std::string_view code, std::string_view discoveryUrl = "") {
  std::string s = "INVITE_COMPACT=" + std::string(code) + "\n";
  if (!discoveryUrl.empty()) {
    s += "JOIN_URL=" + std::string(discoveryUrl) + "/i/#" + std::string(code) + "\n";
    s += "JOIN_APP=vinu://join/" + std::string(code) + "\n";
  }
  return s;
}

// Options appear in order of name, not in the order define registers them, and only -mode shows a
// default, the others being empty or false.
const std::string kUsage =
    "Usage of vinu-keygen:\n"
    "  -admin-pub string\n"
    "    \tADMIN_PUBKEY_B64 for -emit-join\n"
    "  -dh string\n"
    "    \tINVITE_DH_PUBLIC_B64 for -emit-join\n"
    "  -domain string\n"
    "    \tpublic host without scheme (JOIN_URL / discovery)\n"
    "  -emit-join\n"
    "    \tencode existing keys; do not generate a new room\n"
    "  -mode string\n"
    "    \tLIGHT or HEAVY (default \"HEAVY\")\n"
    "  -qr string\n"
    "    \twrite qr.png and invite.js into this directory\n"
    "  -room-hash string\n"
    "    \tROOM_HASH for -emit-join\n"
    "  -root string\n"
    "    \tINVITE_ROOT_KEY_B64 for -emit-join\n"
    "  -tls-trust string\n"
    "    \tpublic local TLS trust.json for a VINU3 invitation\n";

const std::string kNeedsAll = "-emit-join needs -admin-pub -room-hash -root -dh\n";
const std::string kBadMode = "mode must be LIGHT or HEAVY\n";
const std::string kBadTrust = "invalid TLS trust file\n";

// Takes the hash first, while the command line puts -admin-pub first. Empty values are passed as
// arguments of their own, so a "missing" key reaches Run as an option with an empty value, not as
// an absent one.
std::vector<std::string> emitJoin(std::string_view hash, std::string_view admin, std::string_view root,
                                  std::string_view dh) {
  return {"-emit-join",     "-admin-pub", std::string(admin), "-room-hash", std::string(hash),
          "-root",          std::string(root), "-dh",          std::string(dh)};
}
// Lets a table row append options to a prepared list. The left side is taken by value, so the
// shared lists such as keys stay unchanged for the next row.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class KeygenRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  // Returns the full path, ready to be used as an option's value or inside an expected error
  // message.
  std::string file(std::string_view name, std::string_view content) {
    const std::string path = dir + "/" + std::string(name);
    EXPECT_TRUE(files::WriteAtomic(path, content));
    return path;
  }

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Compares everything and goes on after a difference, so one bad row does not hide the others;
  // the trace names the row. Each row gets its own fresh fixed source.
  static void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = run(c.args);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.out, c.out);
      EXPECT_EQ(got.err, c.err);
    }
  }
  testutil::TempDir temp;
  // Bound to the path inside temp, which therefore has to be declared first.
  const std::string& dir = temp.path();
};

TEST_F(KeygenRun, NewRoomPrintsItsKeysAndInvitation) {
  const std::string light = normalLines("vinu-room", "LIGHT");
  const std::string joined = inviteLines(tk::kCompactLightWithUrl, "https://room.example");
  check({
      {"defaults", {}, 0, normalLines("vinu-room", "HEAVY") + inviteLines(tk::kCompactHeavy), ""},
      {"label", {"-mode=HEAVY", "my room"}, 0, normalLines("my room", "HEAVY") + inviteLines(tk::kCompactHeavy), ""},
      {"only the first label counts", {"one", "two"}, 0,
       normalLines("one", "HEAVY") + inviteLines(tk::kCompactHeavy), ""},
      {"mode in any case and blanks", {"-mode", " light\t"}, 0, light + inviteLines(tk::kCompactLight), ""},
      {"bare host", {"-mode", "LIGHT", "-domain", "room.example"}, 0, light + joined, ""},
      {"https host", {"-mode", "LIGHT", "-domain", "https://room.example"}, 0, light + joined, ""},
      {"http host", {"-mode", "LIGHT", "--domain=http://room.example"}, 0, light + joined, ""},
      {"one trailing slash", {"-mode", "LIGHT", "-domain", " https://room.example/ "}, 0, light + joined, ""},
      // One slash is left in the discovery URL; the compact body drops it.
      {"two trailing slashes", {"-mode", "LIGHT", "-domain", "room.example//"}, 0,
       light + inviteLines(tk::kCompactLightWithUrl, "https://room.example/"), ""},
      {"scheme only", {"-mode", "LIGHT", "-domain", "https://"}, 0,
       light + inviteLines(tk::kCompactLight), ""},
      {"blank domain", {"-domain", " / "}, 0, normalLines("vinu-room", "HEAVY") + inviteLines(tk::kCompactHeavy), ""},
  });
}

TEST_F(KeygenRun, EmitJoinEncodesGivenKeysOnly) {
  const auto keys = emitJoin(tk::kRoomHash, tk::kAdminPub, tk::kRoot, tk::kDh);
  // Dropping the first digit leaves 63, one short of the 64 that 32 bytes need.
  const std::string hash63(tk::kRoomHash.substr(1));
  // The bad values are well-formed base64 of the wrong length: the root key without its first 4
  // characters gives 29 bytes, "AAAA" gives 3, and the 64 digits of the room hash give 48, where
  // 32 are required. The last row spoils both admin and dh, and the message names admin because it
  // is checked earlier.
  check({
      {"keys only", keys, 0, inviteLines(tk::kCompactHeavy), ""},
      {"with mode and domain", keys + std::vector<std::string>{"-mode", "light", "-domain", "room.example"}, 0,
       inviteLines(tk::kCompactLightWithUrl, "https://room.example"), ""},
      {"values with blanks", emitJoin(" " + std::string(tk::kRoomHash), std::string(tk::kAdminPub) + "\n",
                                      std::string(tk::kRoot), " " + std::string(tk::kDh) + " "),
       0, inviteLines(tk::kCompactHeavy), ""},
      {"missing admin", emitJoin(tk::kRoomHash, "", tk::kRoot, tk::kDh), 1, "", kNeedsAll},
      {"missing hash", emitJoin("", tk::kAdminPub, tk::kRoot, tk::kDh), 1, "", kNeedsAll},
      {"missing root", emitJoin(tk::kRoomHash, tk::kAdminPub, " ", tk::kDh), 1, "", kNeedsAll},
      {"missing dh", emitJoin(tk::kRoomHash, tk::kAdminPub, tk::kRoot, "\t"), 1, "", kNeedsAll},
      {"nothing given", {"-emit-join"}, 1, "", kNeedsAll},
      {"mode comes first", {"-emit-join", "-mode", "x"}, 1, "", kBadMode},
      {"63 hex digits", emitJoin(hash63, tk::kAdminPub, tk::kRoot, tk::kDh), 1, "", "compact: room_hash\n"},
      {"bad admin", emitJoin(tk::kRoomHash, tk::kRoot.substr(4), tk::kRoot, tk::kDh), 1, "", "compact: admin\n"},
      {"bad root", emitJoin(tk::kRoomHash, tk::kAdminPub, "AAAA", tk::kDh), 1, "", "compact: root\n"},
      {"bad dh", emitJoin(tk::kRoomHash, tk::kAdminPub, tk::kRoot, tk::kRoomHash), 1, "", "compact: dh\n"},
      {"first bad value wins", emitJoin(tk::kRoomHash, "x", tk::kRoot, "x"), 1, "", "compact: admin\n"},
  });
}

TEST_F(KeygenRun, CommandLineMistakesAndProbes) {
  const std::string version = "vinu-keygen " + std::string(build::Version) + " commit=" +
                              std::string(build::Commit) + " built=" + std::string(build::BuiltAt) + "\n";
  // Version is answered only as the first argument: there, even a following "-nope" is not looked
  // at, while after "-mode LIGHT" it is an undefined option and ends with 2. Help prints the same
  // usage text to the error stream as a mistake does, but ends with 0. A wrong mode is no parsing
  // mistake, so it ends with 1 and without the usage text.
  check({
      {"version", {"-version"}, 0, version, ""},
      {"version, two dashes", {"--version", "-nope"}, 0, version, ""},
      {"version later", {"-mode", "LIGHT", "-version"}, 2, "",
       "flag provided but not defined: -version\n" + kUsage},
      {"undefined option", {"-nope"}, 2, "", "flag provided but not defined: -nope\n" + kUsage},
      {"missing value", {"-mode"}, 2, "", "flag needs an argument: -mode\n" + kUsage},
      {"bad boolean", {"-emit-join=maybe"}, 2, "",
       "invalid boolean value \"maybe\" for flag -emit-join: parse error\n" + kUsage},
      {"help", {"-h"}, 0, "", kUsage},
      {"help, long", {"--help"}, 0, "", kUsage},
      {"bad mode", {"-mode", "MEDIUM"}, 1, "", kBadMode},
      {"empty mode", {"-mode="}, 1, "", kBadMode},
      // Our additions: a printed value must stay on its line.
      {"label with line break", {"room\nSERVER_MODE=LIGHT"}, 1, "", "room label must not contain control characters\n"},
      {"domain with line break", {"-domain", "a.example\nJOIN_APP=x"}, 1, "",
       "domain must not contain control characters\n"},
  });
}

TEST_F(KeygenRun, TrustRecordTurnsTheCodeIntoAJsonInvitation) {
  // Thirty-two times "ab" makes 64 hex digits, the length of a SHA-256, and the same pin that the
  // stored JSON code holds.
  std::string abPin;
  for (int i = 0; i < 32; ++i) abPin += "ab";
  const std::string pin = file("pin.json", "{\n  \"tls_pin\": \"" + abPin + "\"\n}");
  const std::string both = file("both.json", R"({"tls_ca":"QUJD","tls_pin":"ab"})");
  // Unknown members are ignored, so this record is valid JSON that still sets neither trust value.
  const std::string neither = file("neither.json", R"({"note":"x"})");
  const std::string notJson = file("trust.txt", "tls_pin=ab\n");
  const std::string missing = dir + "/missing.json";
  const auto keys = emitJoin(tk::kRoomHash, tk::kAdminPub, tk::kRoot, tk::kDh);
  const std::vector<std::string> lightSlash = {"-mode", "LIGHT", "-domain", "room.example//"};
  // In the failing rows the expected output is empty even where a new room was generated, since
  // the record is read and parsed before the first line is printed. The folder row shows that
  // reading, not parsing, is what fails, and its message names the path.
  check({
      {"new room", lightSlash + std::vector<std::string>{"-tls-trust", pin}, 0,
       normalLines("vinu-room", "LIGHT") + inviteLines(tk::kJsonLightPin, "https://room.example/"), ""},
      {"existing keys", keys + lightSlash + std::vector<std::string>{"-tls-trust", pin}, 0,
       inviteLines(tk::kJsonLightPin, "https://room.example/"), ""},
      // The invitation carries the canonical lower-case room hash whatever the operator typed.
      {"existing keys, upper-case hash",
       emitJoin(text::ToUpperAscii(tk::kRoomHash), tk::kAdminPub, tk::kRoot, tk::kDh) + lightSlash +
           std::vector<std::string>{"-tls-trust", pin},
       0, inviteLines(tk::kJsonLightPin, "https://room.example/"), ""},
      {"both members", {"-tls-trust", both}, 1, "", kBadTrust},
      {"neither member", {"-tls-trust", neither}, 1, "", kBadTrust},
      {"not JSON", {"-tls-trust", notJson}, 1, "", kBadTrust},
      {"missing file", {"-tls-trust", missing}, 1, "", "open " + missing + ": No such file or directory\n"},
      {"a folder", {"-tls-trust", dir}, 1, "", "read " + dir + ": is a directory\n"},
      // The compact code is checked before the trust file is read.
      {"compact first", emitJoin(tk::kRoomHash, tk::kAdminPub, tk::kRoot, "x") +
                            std::vector<std::string>{"-tls-trust", missing},
       1, "", "compact: dh\n"},
  });
}

TEST_F(KeygenRun, WritesJoinAssetsAfterTheLines) {
  // A plain file where a folder is wanted stops MakeDirs, and the error names that file even when
  // the wanted folder lies below it.
  const std::string blocker = file("blocker", "x");
  const std::string lines = normalLines("vinu-room", "HEAVY") + inviteLines(tk::kCompactHeavy);
  check({
      {"into a new folder", {"-qr", dir + "/out/join"}, 0, lines, ""},
      // The lines stay printed when the files cannot be written.
      {"under a file", {"-qr", blocker + "/join"}, 1, lines, "qr: mkdir " + blocker + ": not a directory\n"},
      {"onto a file", {"-qr", blocker}, 1, lines, "qr: mkdir " + blocker + ": not a directory\n"},
  });
  // Read after the table has run: its first row created this folder.
  EXPECT_EQ(files::ReadFileLimited(dir + "/out/join/invite.js", 4096).value(),
            "window.VINU_INVITE=\"" + std::string(tk::kCompactHeavy) + "\";\n");
  EXPECT_TRUE(fs::is_regular_file(dir + "/out/join/qr.png"));

  // A blank -qr writes nothing, not even into a folder named by blanks.
  const fs::path before = fs::current_path();
  // A blank name would be relative, so the run is made inside the temporary folder, where a stray
  // "  " folder could be found. The old folder is restored before the checks, so later tests do
  // not start in one that is about to be removed.
  fs::current_path(dir);
  auto blank = run({"-qr", "  "});
  fs::current_path(before);
  EXPECT_EQ(blank.status, 0);
  EXPECT_FALSE(fs::exists(dir + "/  "));
}

TEST_F(KeygenRun, FailingRandomSourceEndsSilently) {
  // Fails each of the three draws in turn. The domain would bring JOIN lines on success, so the
  // empty output shows that nothing is printed before all keys exist, and the empty error text
  // that this failure alone is not reported.
  for (int failAt = 0; failAt < 3; ++failAt) {
    auto got = run({"-domain", "room.example"}, FixedRandom(failAt));
    EXPECT_EQ(got.status, 1) << failAt;
    EXPECT_EQ(got.out, "") << failAt;
    EXPECT_EQ(got.err, "") << failAt;
  }
  // -emit-join draws nothing.
  auto given = run(emitJoin(tk::kRoomHash, tk::kAdminPub, tk::kRoot, tk::kDh), FixedRandom(0));
  // The source refuses its very first draw, so a single request for random bytes would have ended
  // this run with 1.
  EXPECT_EQ(given.status, 0);
  EXPECT_EQ(given.out, inviteLines(tk::kCompactHeavy));
}

TEST_F(KeygenRun, SystemRandomGivesFreshKeysEachRun) {
  auto a = run({}, SystemRandom);
  auto b = run({}, SystemRandom);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  // Cuts out the text between "KEY=" and the end of its line. For "ROOM_HASH=ab\n" the key is
  // found at 0 and is 9 long, so the value starts at 10 and has 12 - 0 - 9 - 1 = 2 characters.
  auto valueOf = [](const std::string& out, std::string_view key) {
    auto at = out.find(std::string(key) + "=");
    return out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
  };
  // ROOM_HASH has no draw of its own but follows from the administrator key, so it must change
  // along with it. ROOM_ID and SERVER_MODE are left out, being the same in both runs.
  for (auto key : {"ROOM_HASH", "ADMIN_PUBKEY_B64", "ADMIN_PRIVKEY_B64", "INVITE_ROOT_KEY_B64", "INVITE_DH_PUBLIC_B64"})
    EXPECT_NE(valueOf(a.out, key), valueOf(b.out, key)) << key;
}

}  // namespace
}  // namespace vinu::keygen
