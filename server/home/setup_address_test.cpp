// -setup-public-ip on an installation set up for automatic certificates that
// nobody has used yet (made from the usual fixture: an "acme" record, no
// certificate, a compact invitation, an empty access state).
#include "home/setup_address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "core/qr.h"
#include "home/installation_fixture_test_util.h"
#include "home/private_qr.h"
#include "home/secrets.h"
#include "home/setup_files.h"
#include "tools/keygen/invite.h"

namespace vinu::home {
namespace {

namespace fs = std::filesystem;
using testutil::readAll;
using testutil::writeAll;

constexpr const char* kNewIp = "198.51.100.20";

// Splits room.env into a map so that tests can compare values regardless of line order. Comment
// lines and lines without "=" are left out, and a repeated key keeps its last value. The split is
// at the first "=", so Base64 padding stays in the value: "K=ab==" gives "ab==".
std::map<std::string, std::string> roomValues(const std::string& text) {
  std::map<std::string, std::string> v;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed ends at the end of the text; start then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Dropping the CR lets a CR LF file and its LF rewrite give equal maps.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto eq = line.find('='); eq != std::string::npos && line[0] != '#') v[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return v;
}

// An unfinished automatic-certificate setup.
struct acmeSetup {
  // Turns the fixture into a state that correctSetupAddress accepts, so that each test spoils or
  // checks one thing at a time. The configuration is changed first, because the invitation built
  // afterwards takes its URL from it.
  acmeSetup() {
    auto cfg = f.config();
    cfg.erase("local_certificate");
    cfg["acme"] = boost::json::object{{"email", "ops@example.org"},
                                      {"directory", "https://acme-v02.api.letsencrypt.org/directory"},
                                      {"accept_terms", true}};
    f.setConfig(cfg);
    // A certificate left at this path would make every correction stop at the certificate check.
    fs::remove(ResolvePath(f.dir, std::string(cfg.at("cert_file").as_string())));
    auto values = roomValues(f.roomEnv());
    const std::string url(cfg.at("public_url").as_string());
    // The keys come from the fixture's own room.env and the URL from its configuration, so the
    // compact code agrees with both.
    keygen::InviteTexts texts{.mode = values["SERVER_MODE"],
                              .roomHash = values["ROOM_HASH"],
                              .adminPubkey = values["ADMIN_PUBKEY_B64"],
                              .rootKey = values["INVITE_ROOT_KEY_B64"],
                              .dhPublic = values["INVITE_DH_PUBLIC_B64"],
                              .discoveryUrl = url};
    auto invite = keygen::CompactFromTexts(texts);
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(invite);
    const std::string code = keygen::EncodeCompact(*invite);
    f.setRoomEnv(rewriteInvitationLines(f.roomEnv(), code, keygen::JoinUrl(url, code),
                                        keygen::JoinApp(code), lineEnds::keep));
    fs::create_directories(f.dir + "/queue/access");
    // No owner, device or invitation: the state that checkNobodyJoined accepts. Rows of the
    // refusal test overwrite it with their own.
    setAccessState(R"({"owner":"","devices":{},"invites":{},"policy":"strict"})");
    auto qr = exportPrivateQR(f.configPath);
    EXPECT_TRUE(qr) << (qr ? "" : qr.error().text());
  }
  void setAccessState(std::string_view text) const { writeAll(AccessStateFile(f.dir), text); }
  // Maps each path under the installation folder to its contents. Folders are entered as "<dir>",
  // so even a new empty folder makes two snapshots differ.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(f.dir))
      files[e.path().string()] = e.is_regular_file() ? readAll(e.path().string()) : "<dir>";
    return files;
  }
  std::string code() const { return roomValues(f.roomEnv())["INVITE_COMPACT"]; }
  void setCode(const std::string& replacement) const {
    auto env = f.roomEnv();
    const std::string old = code();
    // The old code was read from this same text, so find has a match to replace.
    env.replace(env.find(old), old.size(), replacement);
    f.setRoomEnv(env);
  }

  testutil::installationFixture f;
};

// Each row breaks one precondition of an otherwise acceptable setup and names the refusal it must
// meet. Together the rows follow the checks of correctSetupAddress from the address down to the
// backup step, and each also proves that the installation's files stay as they were.
TEST(SetupAddress, RefusalsChangeNothing) {
  struct row {
    const char* name;
    std::string ip;
    std::function<void(acmeSetup&)> arrange;
    std::string want;  // the error's beginning
  };
  const auto noChange = [](acmeSetup&) {};
  const std::vector<row> rows = {
      {"private address", "192.168.1.10", noChange, "setup correction requires a public IPv4"},
      {"loopback", "127.0.0.1", noChange, "setup correction requires a public IPv4"},
      {"IPv6", "2606:4700::1111", noChange, "setup correction requires a public IPv4"},
      {"not an address", "example.org", noChange, "setup correction requires a public IPv4"},
      {"no acme", kNewIp,
       [](acmeSetup& s) {
         auto cfg = s.f.config();
         cfg.erase("acme");
         s.f.setConfig(cfg);
       },
       "only unfinished automatic-certificate setup can be corrected"},
      {"certificate exists", kNewIp,
       [](acmeSetup& s) { writeAll(ResolvePath(s.f.dir, std::string(s.f.config().at("cert_file").as_string())), "x"); },
       "certificate already exists; use the normal migration procedure"},
      {"owner", kNewIp, [](acmeSetup& s) { s.setAccessState(R"({"owner":"abc","devices":{},"invites":{}})"); },
       "installation already admitted devices; use the normal migration procedure"},
      {"pending device", kNewIp,
       [](acmeSetup& s) { s.setAccessState(R"({"owner":"","devices":{"k":{"status":"pending"}},"invites":{}})"); },
       "installation already admitted devices; use the normal migration procedure"},
      {"invitation", kNewIp,
       [](acmeSetup& s) { s.setAccessState(R"({"owner":"","devices":{},"invites":{"h":{}}})"); },
       "installation already admitted devices; use the normal migration procedure"},
      {"access state unreadable", kNewIp, [](acmeSetup& s) { s.setAccessState("{not json"); },
       "installation already admitted devices; use the normal migration procedure"},
      {"access state missing", kNewIp, [](acmeSetup& s) { fs::remove(AccessStateFile(s.f.dir)); },
       "open "},
      {"original URL", kNewIp,
       [](acmeSetup& s) {
         auto cfg = s.f.config();
         // The host is well formed, so it is the http scheme that causes the refusal.
         cfg["public_url"] = "http://203.0.113.7";
         s.f.setConfig(cfg);
       },
       "invalid original setup URL"},
      {"JSON invitation", kNewIp, [](acmeSetup& s) { s.setCode("VINU3." + s.code().substr(6)); },
       "unsupported bootstrap invite format"},
      {"damaged invitation", kNewIp, [](acmeSetup& s) { s.setCode("VINU1.AAAA"); }, "invalid bootstrap invite"},
      {"missing image", kNewIp, [](acmeSetup& s) { fs::remove(s.f.dir + "/" + std::string(kBootstrapQrFile)); },
       "open "},
  };
  for (const auto& r : rows) {
    // A fresh installation for each row keeps one row's damage out of the next.
    acmeSetup s;
    r.arrange(s);
    // Taken after arrange, so the row's own changes are not counted as changes made by the
    // correction.
    const auto before = s.snapshot();
    auto done = correctSetupAddress(s.f.configPath, r.ip);
    // ASSERT stops here on an unexpected success, since error() below needs a failed result.
    ASSERT_FALSE(done) << r.name;
    // Only the beginning is compared because the "open " errors go on with details that the rows
    // do not spell out.
    EXPECT_TRUE(done.error().text().starts_with(r.want)) << r.name << ": " << done.error().text();
    auto after = s.snapshot();
    // A missing image is found while backing up: the partial backup folder
    // stays, the installation's files do not change.
    if (std::string_view(r.name) == "missing image") {
      // The paths of the backup folder and of the files in it all contain the prefix, so this
      // removes the whole folder from the comparison. In the other rows a backup folder would fail
      // the test.
      std::erase_if(after, [](const auto& e) { return e.first.find(kAddressBackupPrefix) != std::string::npos; });
    }
    EXPECT_EQ(after, before) << r.name;
  }
}

// Follows one successful correction from start to end: the new address in all three files, the
// untouched keys and other room.env values, the backup, and a second run that must do nothing.
TEST(SetupAddress, CorrectsTheThreeFilesAndKeepsEveryKey) {
  acmeSetup s;
  // Windows line ends and a comment in room.env.
  std::string env = s.f.roomEnv();
  std::string crlf;
  for (char c : env) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  s.f.setRoomEnv("# operator's note\r\n" + crlf);
  const std::string oldConfig = readAll(s.f.configPath);
  const std::string oldEnv = s.f.roomEnv();
  const std::string oldImage = readAll(s.f.dir + "/" + std::string(kBootstrapQrFile));
  // Decoded before the correction, because afterwards room.env holds only the new code.
  auto oldInvite = keygen::DecodeCompact(s.code());
  ASSERT_TRUE(oldInvite);

  ASSERT_TRUE(correctSetupAddress(s.f.configPath, kNewIp));

  // The port is the fixture's own: the correction replaces the host and carries the port over.
  const std::string newUrl = "https://" + std::string(kNewIp) + ":" + std::to_string(s.f.publicPort);
  auto cfg = s.f.config();
  EXPECT_EQ(cfg.at("public_url").as_string(), newUrl);
  EXPECT_EQ(cfg.at("turn").at("public_ip").as_string(), kNewIp);
  EXPECT_FALSE(readAll(s.f.configPath).ends_with("\n"));
  // Every key as before; only the address in the code is new.
  const std::string newEnv = s.f.roomEnv();
  // The correction asks for lineEnds::unix, so the CR LF ends made above must all be gone, also on
  // lines it does not replace.
  EXPECT_EQ(newEnv.find('\r'), std::string::npos);
  EXPECT_TRUE(newEnv.starts_with("# operator's note\n"));
  // roomValues strips the CR, so the two maps can be compared although the files differ in line
  // ends.
  auto before = roomValues(oldEnv), after = roomValues(newEnv);
  auto newInvite = keygen::DecodeCompact(after["INVITE_COMPACT"]);
  ASSERT_TRUE(newInvite);
  EXPECT_EQ(newInvite->discoveryUrl, newUrl);
  EXPECT_EQ(newInvite->keys.roomHash, oldInvite->keys.roomHash);
  EXPECT_EQ(newInvite->keys.adminPublicKey, oldInvite->keys.adminPublicKey);
  EXPECT_EQ(newInvite->keys.inviteRootKey, oldInvite->keys.inviteRootKey);
  EXPECT_EQ(newInvite->keys.inviteDhKey, oldInvite->keys.inviteDhKey);
  // The code stands after "#", the part of a URL that a browser does not send to the server.
  EXPECT_EQ(after["JOIN_URL"], newUrl + "/i/#" + after["INVITE_COMPACT"]);
  EXPECT_EQ(after["JOIN_APP"], "vinu://join/" + after["INVITE_COMPACT"]);
  for (auto& [key, value] : before) {
    if (key != "INVITE_COMPACT" && key != "JOIN_URL" && key != "JOIN_APP") {
      // A key that was lost would read as an empty string here and so differ from its old value.
      EXPECT_EQ(after[key], value) << key;
    }
  }
  // Encoding the new code again must give the same bytes as the stored image, which ties the image
  // to the code in room.env.
  EXPECT_EQ(readAll(s.f.dir + "/" + std::string(kBootstrapQrFile)),
            std::string(AsText(*qr::EncodePng(after["INVITE_COMPACT"], kPrivateQrPixels))));
  EXPECT_TRUE(readSecrets(s.f.roomEnvPath()));

  // The backup holds the three files as they were, owner-only.
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(s.f.dir))
    if (e.path().filename().string().starts_with(kAddressBackupPrefix)) backups.push_back(e.path());
  // Besides the count, this guards the uses of backups[0] below.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(readAll(backups[0] / "home.json"), oldConfig);
  // oldEnv still has its CR LF ends, so the backup must hold the original bytes and not the
  // normalised text.
  EXPECT_EQ(readAll(backups[0] / "room.env"), oldEnv);
  EXPECT_EQ(readAll(backups[0] / std::string(kBootstrapQrFile)), oldImage);
  struct stat st {};
  ASSERT_EQ(::stat((backups[0] / "room.env").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same address again: nothing changes, no second backup.
  const auto settled = s.snapshot();
  ASSERT_TRUE(correctSetupAddress(s.f.configPath, kNewIp));
  // The settled snapshot includes the first backup, so a second backup folder would show up as a
  // difference.
  EXPECT_EQ(s.snapshot(), settled);
}

TEST(SetupAddress, AUrlWithoutPortGetsItWritten) {
  acmeSetup s;
  auto cfg = s.f.config();
  cfg["public_url"] = "https://" + std::string(testutil::installationFixture::kPublicIp);
  s.f.setConfig(cfg);
  ASSERT_TRUE(correctSetupAddress(s.f.configPath, testutil::installationFixture::kPublicIp));
  EXPECT_EQ(s.f.config().at("public_url").as_string(),
            "https://" + std::string(testutil::installationFixture::kPublicIp) + ":443");
}

TEST(SetupAddress, AFailedReplacementPutsAllThreeBack) {
  // Files are replaced in the order home.json, room.env, image. Failing at 2 leaves home.json
  // already new, and failing at 3 leaves home.json and room.env new, so both runs have something
  // to put back.
  for (int failAt : {2, 3}) {
    acmeSetup s;
    const auto before = s.snapshot();
    int calls = 0;
    setupAddressOptions o{.replaceFile = [&](const std::string& path, std::string_view content) -> Result<void> {
      // Fails before anything is written. The write-backs do not pass through this function, so
      // they neither count as calls nor fail.
      if (++calls == failAt) return Fail("disk full");
      return replaceSetupFile(path, content);
    }};
    auto done = correctSetupAddress(s.f.configPath, kNewIp, o);
    ASSERT_FALSE(done) << failAt;
    // The ending of this message appears only when every write-back succeeded.
    EXPECT_EQ(done.error().text(),
              "address correction failed; backup retained; restoration error: none, every file was put back");
    auto after = s.snapshot();
    // The backup is meant to remain after a failure, so it is taken out before the comparison.
    std::erase_if(after, [](const auto& e) { return e.first.find(kAddressBackupPrefix) != std::string::npos; });
    EXPECT_EQ(after, before) << failAt;
    // No temporary file anywhere.
    for (const auto& [path, content] : after) EXPECT_EQ(path.find(".setup-"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace vinu::home
