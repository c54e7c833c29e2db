/*
 * Checks the join page files by writing them into a temporary folder and reading them back.
 * Quoting and the script text are tested first without touching the disk. The fixture's tests then
 * run writeJoinAssets and compare the script's text, and the image's bytes with what the QR
 * encoder gives for the same link. The failure test leans on the order of the steps: folder,
 * image, script.
 */
#include "tools/keygen/join_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "core/qr.h"
#include "core/test_temp_dir.h"
#include "tools/keygen/test_keys.h"

namespace vinu::keygen {
namespace {

namespace fs = std::filesystem;

TEST(InviteScript, QuotesTheCodeAsAJavaScriptString) {
  EXPECT_EQ(inviteScript(testkeys::kCompactHeavy),
            "window.VINU_INVITE=\"" + std::string(testkeys::kCompactHeavy) + "\";\n");
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"VINU1.a-b_c", R"("VINU1.a-b_c")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\xff", R"("\ufffd")"},
      {"h\xc3\xb6", "\"h\xc3\xb6\""},
      // A line break would end the literal and the script with it.
      {"a\nb\xe2\x80\xa8", R"("a\nb\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(strconvQuote(c.in), c.out) << c.in;
}

class JoinAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  static files::Access accessOf(const std::string& p) { return files::AccessOf(p).value(); }
  static std::string read(const std::string& p) { return files::ReadFileLimited(p, 1 << 20).value(); }
  testutil::TempDir temp;
  // Refers to the path held by temp, so temp has to stay declared above it: members are built in
  // order of declaration.
  const std::string& dir = temp.path();
};

TEST_F(JoinAssetsTest, CreatesTheFolderAndWritesBothFiles) {
  const std::string target = dir + "/a/b/join";
  const std::string code(testkeys::kCompactHeavy);
  ASSERT_TRUE(writeJoinAssets(target, code));
  for (const auto& p : {dir + "/a", target, target + "/qr.png", target + "/invite.js"})
    EXPECT_EQ(accessOf(p), files::Access::Public) << p;
  EXPECT_EQ(read(target + "/invite.js"), "window.VINU_INVITE=\"" + code + "\";\n");
  // The link and the size are spelled out instead of taken from JoinApp and kJoinQrPixels, so a
  // change to either shows up as different bytes.
  EXPECT_EQ(read(target + "/qr.png"), AsText(qr::EncodePng("vinu://join/" + code, 512).value()));

  // Running again with another code replaces both and leaves nothing else.
  const std::string other(testkeys::kJsonLightPin);
  ASSERT_TRUE(writeJoinAssets(target, other));
  EXPECT_EQ(read(target + "/invite.js"), "window.VINU_INVITE=\"" + other + "\";\n");
  EXPECT_EQ(read(target + "/qr.png"), AsText(qr::EncodePng("vinu://join/" + other, 512).value()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no fixed order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"invite.js", "qr.png"}));
}

TEST_F(JoinAssetsTest, ReportsWhatCannotBeWritten) {
  ASSERT_TRUE(files::WriteAtomic(dir + "/file", "x"));
  // A folder already standing at qr.png cannot be replaced by a file, so here MakeDirs succeeds
  // and the image write is what fails.
  fs::create_directories(dir + "/taken/qr.png");
  struct Case {
    std::string target;
    std::string code;
    std::string error;
  };
  // These hold for root too, which no permission bit stops.
  const Case cases[] = {
      {dir + "/file", "VINU1.x", "mkdir " + dir + "/file: not a directory"},
      {dir + "/file/sub", "VINU1.x", "mkdir " + dir + "/file: not a directory"},
      {dir + "/taken", "VINU1.x", "Is a directory"},
      {dir + "/long", "VINU3." + std::string(3000, 'A'), "content too long for a QR code"},
  };
  // The long code makes a link of 12 + 6 + 3000 = 3018 bytes, above the 2331 that a level M QR
  // code can hold.
  for (const auto& c : cases) {
    auto written = writeJoinAssets(c.target, c.code);
    ASSERT_FALSE(written) << c.target;
    EXPECT_NE(written.error().text().find(c.error), std::string::npos) << written.error().text();
  }
  // A code too long for a QR code writes no script either.
  EXPECT_FALSE(fs::exists(dir + "/long/invite.js"));
  // The image comes first, so its failure returns before the script is begun.
  EXPECT_FALSE(fs::exists(dir + "/taken/invite.js"));
}

}  // namespace
}  // namespace vinu::keygen
