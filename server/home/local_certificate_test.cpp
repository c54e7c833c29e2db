/*
 * Runs localCertificate against real files in a fixture folder and checks what it leaves on disk,
 * after a success, a refusal and a failure midway. Each test starts from initialInstallation,
 * which rewinds the shared fixture to the state before any local certificate, and passes the
 * fixture's clock. Snapshots of home.json and room.env taken before a call are the yardstick: a
 * success may change a few named entries, while a refusal must leave both texts exactly equal.
 */
#include "home/local_certificate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/encoding.h"
#include "core/qr.h"
#include "home/installation_fixture_test_util.h"
#include "home/secrets.h"
#include "tools/keygen/invite.h"

namespace vinu::home {
namespace {

using testutil::installationFixture;
using testutil::readAll;
namespace fs = std::filesystem;
namespace bj = boost::json;

// An installation as a fresh setup leaves it before its first certificate:
// ACME configured, no certificate file yet, the compact invitation.
struct initialInstallation : installationFixture {
  std::string compact;

  initialInstallation() {
    // The fixture brings a local bundle of its own. It has to go, because a bundle left in place
    // makes localCertificate refuse, as the last test shows with the one its failed run leaves.
    fs::remove(dir + "/tls.local.bundle.pem");
    auto cfg = config();
    cfg.erase("local_certificate");
    // Certificate and key share one path, and no file is there yet. The "certificate present" case
    // below creates exactly this file to provoke the refusal.
    cfg["cert_file"] = "tls/acme.pem";
    cfg["key_file"] = "tls/acme.pem";
    cfg["acme"] = bj::object{{"email", "op@example.org"},
                             {"directory", "https://acme-v02.api.letsencrypt.org/directory"},
                             {"accept_terms", true},
                             {"http_port", 8080}};
    setConfig(cfg);
    auto s = readSecrets(roomEnvPath());
    EXPECT_TRUE(s);
    // The code is built from the keys already in room.env, so the invitation and the secrets
    // describe the same room.
    auto code = keygen::CompactFromTexts({.mode = "LIGHT",
                                          .roomHash = s->Get("ROOM_HASH"),
                                          .adminPubkey = s->Get("ADMIN_PUBKEY_B64"),
                                          .rootKey = s->Get("INVITE_ROOT_KEY_B64"),
                                          .dhPublic = s->Get("INVITE_DH_PUBLIC_B64"),
                                          .discoveryUrl = "https://203.0.113.7"});
    EXPECT_TRUE(code);
    compact = keygen::EncodeCompact(*code);
    // The three lines have to carry the same code. The address has no port here, whereas the move
    // is expected to write one that names the public port.
    setLine("INVITE_COMPACT", compact);
    setLine("JOIN_URL", keygen::JoinUrl("https://203.0.113.7", compact));
    setLine("JOIN_APP", keygen::JoinApp(compact));
  }

  // Replaces the value of a key that room.env already has, below its first line; it does not add
  // keys.
  void setLine(std::string_view key, std::string_view value) const {
    std::string env = roomEnv();
    // The leading newline in the search ties the match to the start of a line, so a longer key
    // ending in the same letters is not hit. Adding 1 steps over that newline to the key itself.
    const auto at = env.find("\n" + std::string(key) + "=") + 1;
    // The replaced span stops before the line's newline, which therefore stays. On a last line
    // without one, the length is cut at the end of the text.
    env.replace(at, env.find('\n', at) - at, std::string(key) + "=" + std::string(value));
    setRoomEnv(env);
  }

  // Writes the text as given, without parsing it, so that cases can also plant a state that is not
  // valid JSON.
  void setAccessState(std::string_view text) const {
    fs::create_directories(dir + "/queue/access");
    testutil::writeAll(dir + "/queue/access/state.json", text);
  }
};

// Splits at the first '=', so a value may contain more of them: "A=b=c" gives "b=c" for A. A
// carriage return before the newline stays in the value, and a repeated key keeps its last value.
std::map<std::string, std::string> keyLines(const std::string& env) {
  std::map<std::string, std::string> m;
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos && !line.starts_with('#')) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

TEST(LocalCertificate, MovesTheInstallationToAPinnedCertificate) {
  initialInstallation f;
  // Windows line ends and comments stay as they are.
  std::string env = f.roomEnv();
  std::string crlf;
  // Turns each newline into a CR LF pair, so a rewrite that normalised line ends would show up in
  // the line comparison below.
  for (char c : env) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  f.setRoomEnv("# kept comment\r\n\r\n" + crlf);
  const std::string envBefore = f.roomEnv();
  const std::string configBefore = readAll(f.configPath);

  auto done = localCertificate(f.configPath, "selfsigned", {.clock = &f.clock});
  ASSERT_TRUE(done) << done.error().text();

  // room.env: the three invitation lines carry one new code; every other
  // line is byte for byte what it was, in the same order.
  const std::string envAfter = f.roomEnv();
  auto lines = keyLines(envAfter);
  // Without dropping the carriage return, the code would neither decode nor match the text encoded
  // in the image.
  const std::string code = lines["INVITE_COMPACT"].substr(0, lines["INVITE_COMPACT"].size() - 1);  // its CR
  ASSERT_TRUE(code.starts_with("VINU3.")) << code;
  EXPECT_EQ(lines["JOIN_URL"], "https://203.0.113.7:" + std::to_string(f.publicPort) + "/i/#" + code + "\r");
  EXPECT_EQ(lines["JOIN_APP"], "vinu://join/" + code + "\r");
  std::istringstream before(envBefore), after(envAfter);
  // Walks both texts in step. getline keeps the carriage return, so a changed line end counts as a
  // difference too.
  for (std::string a, b; std::getline(before, a) && std::getline(after, b);) {
    if (!a.starts_with("INVITE_COMPACT=") && !a.starts_with("JOIN_URL=") && !a.starts_with("JOIN_APP=")) {
      EXPECT_EQ(a, b);
    }
    // The keys must agree even on the three rewritten lines, which proves the order. A line
    // without '=' is compared whole, since substr then gets npos as its length.
    EXPECT_EQ(a.substr(0, a.find('=')), b.substr(0, b.find('=')));
  }
  // The prefix "VINU3." is six characters long; what follows is a JSON object in URL-safe Base64.
  auto invite = json::ParseObject(AsText(*Base64UrlDecode(code.substr(6))));
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->at("discovery_url").as_string(), f.config().at("public_url").as_string());
  EXPECT_EQ(invite->at("server_mode").as_string(), "LIGHT");
  EXPECT_EQ(invite->at("tls_pin").as_string().size(), 64u);
  // A pinned certificate has no authority behind it, so the invitation must carry the pin alone.
  EXPECT_FALSE(invite->contains("tls_ca"));

  // home.json: the local bundle, the mode, no ACME; and the whole
  // installation loads.
  auto cfg = f.config();
  EXPECT_FALSE(cfg.contains("acme"));
  EXPECT_EQ(cfg.at("local_certificate").as_string(), "selfsigned");
  EXPECT_EQ(cfg.at("cert_file"), cfg.at("key_file"));
  // Loading checks the two rewritten files together, which comparing them one at a time cannot do.
  auto inst = loadInstallation(f.configPath, f.clock);
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_EQ(inst->config.CertFile, f.dir + "/tls.local.bundle.pem");

  // The way back, and the images.
  EXPECT_EQ(readAll(f.configPath + ".before-local-certificate"), configBefore);
  EXPECT_EQ(readAll(f.roomEnvPath() + ".before-local-certificate"), envBefore);
  // The copy of room.env holds the same secrets as the original, so nobody but its owner may read
  // or write it.
  EXPECT_EQ(fs::status(f.roomEnvPath() + ".before-local-certificate").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(f.dir + "/owner-activation.png"));
  EXPECT_EQ(readAll(f.dir + "/bootstrap-room.png"), AsText(*qr::EncodePng(code, 768)));

  // Again with the same mode: only the images, which are unchanged.
  const auto imageTime = fs::last_write_time(f.dir + "/bootstrap-room.png");
  const std::string configAfter = readAll(f.configPath);
  ASSERT_TRUE(localCertificate(f.configPath, "selfsigned", {.clock = &f.clock}));
  EXPECT_EQ(fs::last_write_time(f.dir + "/bootstrap-room.png"), imageTime);
  EXPECT_EQ(readAll(f.configPath), configAfter);
  EXPECT_EQ(f.roomEnv(), envAfter);
  // With the other mode: refused, nothing changed.
  auto other = localCertificate(f.configPath, "ca", {.clock = &f.clock});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "existing certificate retained; use explicit migration");
  EXPECT_EQ(readAll(f.configPath), configAfter);
}

TEST(LocalCertificate, AuthorityModeCarriesTheAuthorityAndKeepsOtherValues) {
  initialInstallation f;
  auto cfg = f.config();
  // Values with comment-like text and non-ASCII letters survive the rewrite.
  cfg["bin_dir"] = "/opt/vinü/bin // not a comment /* nor this */";
  f.setConfig(cfg);
  ASSERT_TRUE(localCertificate(f.configPath, "ca", {.clock = &f.clock}));
  EXPECT_EQ(f.config().at("bin_dir").as_string(), "/opt/vinü/bin // not a comment /* nor this */");
  EXPECT_EQ(f.config().at("turn"), cfg.at("turn"));
  auto lines = keyLines(f.roomEnv());
  // This room.env keeps its plain newlines, so there is no carriage return to drop before
  // decoding.
  auto invite = json::ParseObject(AsText(*Base64UrlDecode(lines["INVITE_COMPACT"].substr(6))));
  ASSERT_TRUE(invite);
  // Decoding and encoding again must give the same text, which holds only for standard Base64 in
  // its usual padded form.
  EXPECT_EQ(invite->at("tls_ca").as_string(), Base64Encode(*Base64Decode(std::string(invite->at("tls_ca").as_string()))));
  EXPECT_TRUE(fs::exists(f.dir + "/local-ca.crt"));
}

TEST(LocalCertificate, RefusalsChangeNothing) {
  // One refusal: prepare spoils a fresh installation in a single respect, mode is the argument
  // passed, and want is the exact error text.
  struct Case {
    const char* name;
    std::function<void(initialInstallation&)> prepare;
    const char* mode;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"mode", [](auto&) {}, "pinned", "local certificate mode must be ca or selfsigned"},
      {"host name",
       [](auto& f) {
         auto c = f.config();
         c["public_url"] = "https://vinu.example";
         f.setConfig(c);
       },
       "ca", "local certificate requires literal server IP"},
      {"certificate present", [](auto& f) {
         // The content is no certificate at all; the file's presence is enough for the refusal.
         fs::create_directories(f.dir + "/tls");
         testutil::writeAll(f.dir + "/tls/acme.pem", "x");
       },
       "ca", "existing certificate retained; use explicit migration"},
      {"pending invitation",
       [](auto& f) { f.setAccessState(R"({"owner":"","devices":{},"invites":{"inv-1":{"id":"inv-1"}}})"); }, "ca",
       "cannot change trust after devices are admitted"},
      {"owner", [](auto& f) { f.setAccessState(R"({"owner":"AAAA","devices":{},"invites":{}})"); }, "selfsigned",
       "cannot change trust after devices are admitted"},
      {"device", [](auto& f) { f.setAccessState(R"({"devices":{"k":{}}})"); }, "ca",
       "cannot change trust after devices are admitted"},
      {"state that does not decode", [](auto& f) { f.setAccessState("{"); }, "ca",
       "cannot change trust after devices are admitted"},
      {"devices not an object", [](auto& f) { f.setAccessState(R"({"devices":[]})"); }, "ca",
       "cannot change trust after devices are admitted"},
      {"JSON invitation already", [](auto& f) { f.setLine("INVITE_COMPACT", "VINU3.e30"); }, "ca",
       "unsupported initial invitation"},
      {"secrets fail their checks", [](auto& f) { f.setLine("SERVER_MODE", "HEAVY"); }, "ca",
       "native prototype supports LIGHT only; HEAVY requires a separate storage implementation"},
  };
  for (const auto& c : cases) {
    // A new installation for each case keeps one case's damage from causing the next one's
    // refusal.
    initialInstallation f;
    c.prepare(f);
    const std::string configBefore = readAll(f.configPath), envBefore = f.roomEnv();
    auto r = localCertificate(f.configPath, c.mode, {.clock = &f.clock});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(readAll(f.configPath), configBefore) << c.name;
    EXPECT_EQ(f.roomEnv(), envBefore) << c.name;
    // The constructor removed the bundle, so finding one here would mean that a certificate was
    // made before the checks were through.
    EXPECT_FALSE(fs::exists(f.dir + "/tls.local.bundle.pem")) << c.name;
    EXPECT_FALSE(fs::exists(f.configPath + ".before-local-certificate")) << c.name;
  }
  // An empty access state is nobody: the move goes ahead.
  initialInstallation f;
  // The used nonce does not count as somebody having joined; owner, devices and invites are what
  // matter, and all three are empty.
  f.setAccessState(R"({"version":1,"owner":"","devices":{},"invites":{},"nonces":{"ab":1}})");
  EXPECT_TRUE(localCertificate(f.configPath, "ca", {.clock = &f.clock}));
}

TEST(LocalCertificate, FailedSecondReplacementLeavesTheOriginalPair) {
  initialInstallation f;
  const std::string configBefore = readAll(f.configPath), envBefore = f.roomEnv();
  int calls = 0;
  localCertificateOptions o{.clock = &f.clock};
  o.replaceFile = [&](const std::string& path, std::string_view data) -> Result<void> {
    // Just the second call fails. The first and any after it really write, so a step that puts an
    // earlier file back can succeed.
    if (++calls == 2) return Fail("injected failure writing " + path);
    return files::WriteAtomic(path, data, files::Access::Secret);
  };
  auto r = localCertificate(f.configPath, "selfsigned", o);
  ASSERT_FALSE(r);
  // The path in the message shows that the second replacement is the one for home.json.
  EXPECT_EQ(r.error().text(), "injected failure writing " + f.configPath);
  EXPECT_EQ(readAll(f.configPath), configBefore);
  EXPECT_EQ(f.roomEnv(), envBefore);
  EXPECT_TRUE(readConfig(f.configPath));
  EXPECT_TRUE(readSecrets(f.roomEnvPath()));
  // The certificate made on the way stays; a new attempt says so.
  auto again = localCertificate(f.configPath, "selfsigned", {.clock = &f.clock});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "existing certificate retained");
}

}  // namespace
}  // namespace vinu::home
