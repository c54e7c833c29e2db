/*
 * Tests the release checks end to end on real folders in a temporary directory. The package
 * fixture writes six files and holds a fresh key pair; its helpers sign a manifest or write a
 * checksum list. The table tests build a new package for each case, spoil it in one way and
 * compare the exact error text, so a refusal by the wrong step also fails. Other tests call
 * validate, hash, allowed and ParseTrustBundle directly, mostly at the edges of their limits.
 */
#include "home/distribution/distribution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"
#include "core/test_temp_dir.h"

namespace vinu::home::distribution {
namespace {

namespace fs = std::filesystem;

// Handed to Verify as the present time, so the date cases do not depend on the machine's clock.
constexpr std::int64_t kNow = 1'800'000'000;

void writeFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the data is on disk before the
  // next step reads it. Binary mode keeps "\n" and "\r\n" as given.
  std::ofstream(path, std::ios::binary) << data;
}

// A package folder with the four required programs and a few other files,
// signed with a fresh release key.
struct package {
  // Members are initialised in this order: root needs tmp, and keys needs key.
  vinu::testutil::TempDir tmp;
  std::string root = tmp / "pkg";
  crypto::ed25519::KeyPair key = crypto::ed25519::Generate();
  TrustKeys keys{{"release-2026", key.publicKey}};

  package() {
    for (const char* name : {"bin/vinu-home.exe", "bin/vinu-messenger.exe", "bin/vinu-discovery.exe",
                             "bin/vinu-keygen.exe", "README.md", "START-HERE.md"})
      writeFile(root + "/" + name, std::string("contents of ") + name);
  }

  // Dereferences without a check, so the folder must still be acceptable to Collect. Cases that
  // add a refused file therefore sign first.
  Manifest collect(std::int64_t at = kNow) const { return *Collect(root, "1.2.3", at); }

  // release.json for a payload text, signed over label, key id and payload.
  std::string envelopeFor(std::string_view payload, const std::string& keyId = "release-2026") const {
    // Must match, byte for byte, the message Verify puts together.
    std::string message(kSignedLabel);
    message.append(keyId).append("\n").append(payload);
    auto sig = crypto::ed25519::Sign(key.privateKey, AsBytes(message));
    return CanonicalEnvelope({.KeyID = keyId, .Payload = Base64Encode(payload), .Signature = Base64Encode(*sig)});
  }

  // Takes any text, so a test can give a malformed payload a good signature and reach the steps
  // behind the signature check.
  void sign(std::string_view payload) const { writeFile(root + "/release.json", envelopeFor(payload)); }
  void signCollected(std::int64_t at = kNow) const { sign(CanonicalManifest(collect(at))); }

  // skip leaves out the line of one file; bom puts the mark before every line, not just the first.
  void writeChecksums(std::string_view lineEnd = "\n", bool bom = false, std::string_view skip = "") const {
    std::string text;
    // Binding the loop to a member of the returned Manifest keeps the whole temporary alive until
    // the loop ends.
    for (const auto& [name, digest] : collect().Files) {
      if (name == skip) continue;
      text += (bom ? "\xEF\xBB\xBF" : "") + digest + "  " + name + std::string(lineEnd);
    }
    writeFile(root + "/SHA256SUMS", text);
  }
};

// An accepted release gives "", which differs from every expected message, so wrong acceptance
// shows up as a mismatch.
std::string errorOf(const Result<Manifest>& r) { return r ? "" : r.error().text(); }

TEST(Distribution, AllowedNames) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The refused names cover each rule on paths: doubled separators, dot steps, backslash, drive
  // colon, leading and trailing slash. Others are clean but in the wrong folder or the wrong case.
  // SHA256SUMS is refused too, since Collect skips it before asking.
  const Case cases[] = {
      {"bin/vinu-home.exe", true},     {"Home-Checks.ps1", true},     {"VINU-Home-Setup.exe", true},
      {"README.md", true},             {"bin/vinu-tls-tool.exe", true}, {"bin//vinu-home.exe", false},
      {"./bin/vinu-home.exe", false},  {"bin/../bin/vinu-home.exe", false}, {"bin\\vinu-home.exe", false},
      {"/bin/vinu-home.exe", false},   {"C:bin/vinu-home.exe", false}, {"bin/vinu-home.exe/", false},
      {"vinu-home.exe", false},        {"bin/README.md", false},       {"readme.md", false},
      {"SHA256SUMS", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.name), c.ok) << c.name;
}

TEST(Distribution, SignedPackageVerifies) {
  package p;
  p.signCollected();
  auto m = Verify(p.root, p.keys, kNow);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "1.2.3");
  // release.json lies in the folder as well but is not counted.
  EXPECT_EQ(m->Files.size(), 6u);
  EXPECT_EQ(m->Files.at("README.md"), crypto::Sha256Hex(std::string_view("contents of README.md")));
}

TEST(Distribution, EveryRefusalOfTheSignatureCheck) {
  struct Case {
    const char* name;
    std::function<void(package&)> spoil;
    const char* want;
  };
  // The cases follow the order of Verify's steps, and each one passes all the steps before its
  // own.
  const std::vector<Case> cases = {
      {"no release.json", [](package&) {}, "signed release manifest unavailable"},
      {"envelope too long",
       [](package& p) { writeFile(p.root + "/release.json", std::string(kMaxEnvelope + 1, ' ')); },
       "signed release manifest unavailable"},
      {"envelope not JSON", [](package& p) { writeFile(p.root + "/release.json", "{"); }, "invalid release envelope"},
      {"space after a colon",
       [](package& p) {
         std::string e = p.envelopeFor(CanonicalManifest(p.collect()));
         // The first colon follows "key_id". The JSON values and the signature stay good, so only
         // the byte comparison can refuse it.
         e.insert(e.find(':') + 1, " ");
         writeFile(p.root + "/release.json", e);
       },
       "noncanonical release envelope"},
      {"final line break",
       [](package& p) { writeFile(p.root + "/release.json", p.envelopeFor(CanonicalManifest(p.collect())) + "\n"); },
       "noncanonical release envelope"},
      {"members reordered",
       [](package& p) {
         // Rebuilds the envelope from its own values with the payload first, so nothing but the
         // order changes.
         auto e = json::ParseObject(p.envelopeFor(CanonicalManifest(p.collect())));
         writeFile(p.root + "/release.json", "{\"payload\":" + json::Serialize(e->at("payload")) + ",\"key_id\":" +
                                                 json::Serialize(e->at("key_id")) + ",\"signature\":" +
                                                 json::Serialize(e->at("signature")) + "}");
       },
       "noncanonical release envelope"},
      {"unknown key id",
       [](package& p) { writeFile(p.root + "/release.json", p.envelopeFor(CanonicalManifest(p.collect()), "other")); },
       "release signature is invalid"},
      {"another key signed",
       [](package& p) {
         p.signCollected();
         // The id stays known while its key changes, so the lookup succeeds and the signature
         // itself has to fail.
         p.keys["release-2026"] = crypto::ed25519::Generate().publicKey;
       },
       "release signature is invalid"},
      {"files out of order",
       [](package& p) {
         // "R" sorts before "S" and "b", so README.md is the first entry and has a comma after it.
         // The cut is 79 characters: 11 for the quoted name, 1 for the colon, 66 for the quoted
         // digest and 1 for the comma.
         std::string text = CanonicalManifest(p.collect());
         // README.md moved after the programs: still valid JSON, not canonical.
         const std::string readme = text.substr(text.find("\"README.md\""), 11 + 1 + 66 + 1);
         text.erase(text.find(readme), readme.size());
         // Goes in before the two closing braces, with the comma moved from the end of the entry
         // to its front.
         text.insert(text.size() - 2, "," + readme.substr(0, readme.size() - 1));
         p.sign(text);
       },
       "noncanonical release payload"},
      {"payload not a manifest", [](package& p) { p.sign("[]"); }, "invalid release payload"},
      {"bad version",
       [](package& p) {
         auto m = p.collect();
         // Changed before signing, so signature and canonical form are good and validate has to
         // refuse it.
         m.Version = "1.2";
         p.sign(CanonicalManifest(m));
       },
       "invalid release manifest"},
      {"no keygen",
       [](package& p) {
         auto m = p.collect();
         // Five files remain, above the minimum of four, so the list of required programs refuses
         // it and not the count.
         m.Files.erase("bin/vinu-keygen.exe");
         p.sign(CanonicalManifest(m));
       },
       "missing release binary"},
      {"400 s ahead", [](package& p) { p.signCollected(kNow + 400); }, "release date is in future"},
      {"changed file",
       [](package& p) {
         p.signCollected();
         // The order matters: signing after the change would give a valid release.
         writeFile(p.root + "/README.md", "changed");
       },
       "release files do not match signed manifest"},
      {"unsigned extra file",
       [](package& p) {
         p.signCollected();
         // This name is on the allowed list, so Collect accepts the file and only the comparison
         // with the signed list finds it.
         writeFile(p.root + "/bin/vinu-tls-tool.exe", "x");
       },
       "release files do not match signed manifest"},
      {"unexpected file",
       [](package& p) {
         p.signCollected();
         // This name is on no list, so Collect itself refuses it before anything is compared.
         writeFile(p.root + "/notes.txt", "x");
       },
       "unexpected file in release"},
      {"link",
       [](package& p) {
         p.signCollected();
         // OPERATIONS.md is an allowed name, so it is the link itself that is refused. This
         // overload throws where the account may not create links.
         fs::create_symlink("README.md", p.root + "/OPERATIONS.md");
       },
       "release symlink"},
  };
  for (const auto& c : cases) {
    package p;
    // Runs on a fresh package each time, so no case sees the damage of another.
    c.spoil(p);
    EXPECT_EQ(errorOf(Verify(p.root, p.keys, kNow)), c.want) << c.name;
  }
  // 200 s ahead is the clock's allowed slack.
  package p;
  p.signCollected(kNow + 200);
  EXPECT_TRUE(Verify(p.root, p.keys, kNow));
}

TEST(Distribution, ManifestLimits) {
  package p;
  Manifest m = p.collect();
  EXPECT_TRUE(validate(m));
  Manifest three = m;
  while (three.Files.size() > 3) three.Files.erase(three.Files.begin());
  // Three files also lack a required program, but the count is tested first and decides the
  // message.
  EXPECT_EQ(validate(three).error().text(), "invalid release manifest");
  Manifest many = m;
  // Adds 27 entries to the six. Their names would not be allowed either, but the count of 33 is
  // refused before any name is looked at.
  for (int i = 0; many.Files.size() < 33; ++i) many.Files["x" + std::to_string(i)] = std::string(64, 'a');
  EXPECT_EQ(validate(many).error().text(), "invalid release manifest");
  Manifest upper = m;
  // The right length, but the digest must be lower-case.
  upper.Files["README.md"] = std::string(64, 'A');
  EXPECT_EQ(validate(upper).error().text(), "unsafe release entry");
  Manifest future = m;
  // Zero, despite the variable's name: this tests that the date must be above zero. validate knows
  // no clock, so dates ahead are left to Verify.
  future.ReleasedAt = 0;
  EXPECT_EQ(validate(future).error().text(), "invalid release manifest");
  for (const char* v : {"1.2.3-rc.1", "10.20.30", "1.2.3-a-b.c"}) {
    m.Version = v;
    EXPECT_TRUE(validate(m)) << v;
  }
  // In turn: empty suffix, capital letters, leading letter, fourth number, missing middle number,
  // and "+" in place of "-".
  for (const char* v : {"1.2.3-", "1.2.3-RC1", "v1.2.3", "1.2.3.4", "1..3", "1.2.3+build"}) {
    m.Version = v;
    EXPECT_FALSE(validate(m)) << v;
  }
}

TEST(Distribution, FileSizeLimit) {
  package p;
  const std::string big = p.root + "/README.md";
  fs::resize_file(big, kMaxReleaseFile + 1);  // sparse: nothing is written
  EXPECT_EQ(hash(big).error().text(), "invalid release file");
  // Exactly the limit is accepted. hash reads it as 2048 full chunks of 64 KiB, and one more read
  // of zero bytes ends its loop.
  fs::resize_file(big, kMaxReleaseFile);
  EXPECT_TRUE(hash(big));
  // A directory is refused by its type before any size is asked for.
  EXPECT_EQ(hash(p.root + "/bin").error().text(), "invalid release file");
}

TEST(Distribution, ChecksumList) {
  struct Case {
    const char* name;
    std::function<void(package&)> prepare;
    const char* want;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"plain", [](package& p) { p.writeChecksums(); }, ""},
      {"byte-order marks and CR LF", [](package& p) { p.writeChecksums("\r\n", true); }, ""},
      {"no final line end",
       [](package& p) {
         p.writeChecksums();
         std::string t;
         std::ifstream(p.root + "/SHA256SUMS") >> std::noskipws;
         // Cuts off the last "\n", so the last line ends with the text and must still be accepted.
         fs::resize_file(p.root + "/SHA256SUMS", fs::file_size(p.root + "/SHA256SUMS") - 1);
       },
       ""},
      {"a line missing", [](package& p) { p.writeChecksums("\n", false, "README.md"); }, "incomplete checksum manifest"},
      {"upper-case digest",
       [](package& p) {
         p.writeChecksums();
         auto m = p.collect();
         // Replaces the list by a single line. It is incomplete as well, but a bad entry is
         // reported before the final count.
         writeFile(p.root + "/SHA256SUMS", text::ToUpperAscii(m.Files.begin()->second) + "  " + m.Files.begin()->first + "\n");
       },
       "invalid checksum entry or changed package file"},
      {"listed twice",
       [](package& p) {
         p.writeChecksums();
         // Digest and name are both right; only the second appearance is wrong.
         std::ofstream(p.root + "/SHA256SUMS", std::ios::app) << p.collect().Files.at("README.md") << "  README.md\n";
       },
       "invalid checksum entry or changed package file"},
      {"blank line", [](package& p) {
         p.writeChecksums();
         // An empty line has no double space, so it is refused and not skipped.
         std::ofstream(p.root + "/SHA256SUMS", std::ios::app) << "\n";
       },
       "invalid checksum entry or changed package file"},
      {"one space", [](package& p) {
         auto m = p.collect();
         std::string t;
         for (const auto& [n, d] : m.Files) t += d + " " + n + "\n";
         writeFile(p.root + "/SHA256SUMS", t);
       },
       "invalid checksum entry or changed package file"},
      {"changed file after listing",
       [](package& p) {
         p.writeChecksums();
         // Written after the list, so Collect hashes the new contents and the listed digest no
         // longer matches.
         writeFile(p.root + "/START-HERE.md", "changed");
       },
       "invalid checksum entry or changed package file"},
  };
  for (const auto& c : cases) {
    package p;
    c.prepare(p);
    auto r = VerifyChecksums(p.root, "1.2.3");
    if (std::string_view(c.want).empty()) {
      // ASSERT leaves the whole test, including the remaining cases, because the lines below
      // dereference the result.
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->size(), 6u);
      EXPECT_NE(std::find(r->begin(), r->end(), p.root + "/bin/vinu-home.exe"), r->end());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

TEST(Distribution, HostileFilesAreRefusedCleanly) {
  // Checksum lists far beyond any real one, and names that try to leave the
  // package or smuggle separators.
  std::string hundredThousand;
  // Each line is 76 bytes, so the list is 7.6 million bytes, above the read limit of 2,162,721. It
  // is refused before a line is parsed.
  for (int i = 0; i < 100000; ++i) hundredThousand += std::string(64, 'a') + "  README.md\n";
  struct Case {
    const char* name;
    std::string checksums;
    const char* want;
  };
  // The bad names must fail as entries. The NUL case shows that a name is compared in full length
  // and not cut at the NUL, where it would read README.md.
  const std::vector<Case> cases = {
      {"50 MB", std::string(50 << 20, 'a'), "file too large"},
      {"100,000 lines", hundredThousand, "file too large"},
      {"climbing out", std::string(64, 'a') + "  ../README.md\n", "invalid checksum entry or changed package file"},
      {"backslash", std::string(64, 'a') + "  bin\\vinu-home.exe\n", "invalid checksum entry or changed package file"},
      {"colon", std::string(64, 'a') + "  C:README.md\n", "invalid checksum entry or changed package file"},
      {"NUL", std::string(64, 'a') + "  README.md" + std::string(1, '\0') + "x\n",
       "invalid checksum entry or changed package file"},
  };
  for (const auto& c : cases) {
    package p;
    writeFile(p.root + "/SHA256SUMS", c.checksums);
    auto r = VerifyChecksums(p.root, "1.2.3");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  package p;
  // 20,000 bytes is below the envelope limit, so the nesting reaches the parser and must come back
  // as an ordinary error.
  writeFile(p.root + "/release.json", std::string(10000, '[') + std::string(10000, ']'));
  EXPECT_EQ(errorOf(Verify(p.root, p.keys, kNow)), "invalid release envelope");
  // An envelope with an extra member is not the canonical one.
  std::string extra = p.envelopeFor(CanonicalManifest(p.collect()));
  // Goes in before the closing brace. The reader accepts the extra member, but CanonicalEnvelope
  // does not write it back.
  extra.insert(extra.size() - 1, ",\"note\":\"x\"");
  writeFile(p.root + "/release.json", extra);
  EXPECT_EQ(errorOf(Verify(p.root, p.keys, kNow)), "noncanonical release envelope");
}

TEST(Distribution, TrustBundles) {
  const std::string key = Base64Encode(crypto::ed25519::Generate().publicKey);
  auto bundle = [](std::string_view json) { return Base64Encode(json); };
  struct Case {
    std::string text;
    const char* want;  // "" when accepted
    std::size_t keys;
  };
  std::string seventeen = "{";
  // Builds the ids k0 to k16 with good keys, one more than allowed, so only the count can refuse
  // them.
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"" + key + "\"";
  seventeen += "}";
  // The 16,400 spaces are valid JSON padding and push the decoded text over 16,384 bytes. The last
  // three cases have a sound bundle but a bad id or key: a leading dash, 97 characters, 31 bytes.
  const std::vector<Case> cases = {
      {"", "", 0},
      {bundle("{\"release-2026\":\"" + key + "\"}"), "", 1},
      {bundle("{\"a\":\"" + key + "\",\"B.c_d-9\":\"" + key + "\"}"), "", 2},
      {"not base64!", "invalid publisher trust bundle", 0},
      {bundle("{}"), "invalid publisher trust bundle", 0},
      {bundle("[]"), "invalid publisher trust bundle", 0},
      {bundle("{\"a\":1}"), "invalid publisher trust bundle", 0},
      {bundle(seventeen), "invalid publisher trust bundle", 0},
      {bundle("{\"a\":\"" + key + "\"," + std::string(16400, ' ') + "\"b\":\"" + key + "\"}"),
       "invalid publisher trust bundle", 0},
      {bundle("{\"-a\":\"" + key + "\"}"), "invalid publisher public key", 0},
      {bundle("{\"" + std::string(97, 'a') + "\":\"" + key + "\"}"), "invalid publisher public key", 0},
      {bundle("{\"a\":\"" + Base64Encode(std::string(31, 'k')) + "\"}"), "invalid publisher public key", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseTrustBundle(c.text);
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->size(), c.keys);
    } else {
      ASSERT_FALSE(r) << c.text;
      // Prints only the start of the text, since some bundles run to thousands of characters.
      EXPECT_EQ(r.error().text(), c.want) << c.text.substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace vinu::home::distribution
