/*
 * Runs the launcher in-process against a throwaway package folder, with a scripted shell first on
 * PATH, so that whatever it would start is read back from a log file. A package test builds a
 * fakePackage, adds marks or FAKE_ variables as needed, calls run, and compares the status, both
 * output streams and the log. The shell appends to the log, so a test deletes it before a run
 * whose entries must stand alone. PATH, the FAKE_ variables and standard input belong to the whole
 * process, so these tests must not overlap within one process.
 */
#include "home/cmd/setup/setup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/test_temp_dir.h"
#include "home/distribution/distribution.h"

namespace vinu::home::setup {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, std::string_view data) {
  // Lets callers name nested files such as "bin/vinu-home.exe" before any folder exists.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file that does not exist reads as an empty string. The tests rely on this: an empty log means
// that the shell was not called at all.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in for PowerShell on PATH, written in Python so that it decodes the
// encoded command with a decoder of its own: it logs one line per call and
// answers the policy question with $FAKE_POLICY, the wizard with $FAKE_STATUS.
constexpr const char* kFakeShell = R"(#!/usr/bin/python3
import base64, os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_LOG"], "a", encoding="utf-8") as log:
    if "-EncodedCommand" in args:
        command = base64.b64decode(args[args.index("-EncodedCommand") + 1]).decode("utf-16-le")
        log.write("WIZARD " + " ".join(a for a in args if a != args[args.index("-EncodedCommand") + 1]) + " | " + command + "\n")
        print(os.environ.get("FAKE_OUTPUT", ""))
        sys.exit(int(os.environ.get("FAKE_STATUS", "0")))
    log.write("SHELL " + " ".join(args) + "\n")
    print(os.environ.get("FAKE_POLICY", "RemoteSigned"))
)";

// Member order matters here: root and log are built from tmp, and savedPath has to hold the old
// PATH before the constructor body replaces it.
struct fakePackage {
  vinu::testutil::TempDir tmp;
  // The space and the apostrophe put the quoting to the test in each run: "VINU pkg's" must reach
  // the wizard command as "VINU pkg''s".
  std::string root = tmp / "VINU pkg's";
  std::string log = tmp / "shell.log";
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

  fakePackage() {
    for (const char* name : {"bin/vinu-home.exe", "bin/vinu-messenger.exe", "bin/vinu-discovery.exe",
                             "bin/vinu-keygen.exe", "Home-Setup.ps1", "Start-Home.ps1", "Open-Home.cmd"})
      writeFile(root + "/" + name, std::string("contents of ") + name);
    // Comes after the package files exist, because the digests are taken from the folder's
    // contents.
    writeChecksums();
    writeFile(tmp / "shellbin/powershell.exe", kFakeShell);
    // Without the execute permission the script could not be started through PATH.
    fs::permissions(tmp / "shellbin/powershell.exe", fs::perms::owner_all);
    ::setenv("PATH", ((tmp / "shellbin") + ":" + savedPath).c_str(), 1);
    ::setenv("FAKE_LOG", log.c_str(), 1);
    ::unsetenv("FAKE_POLICY");
    ::unsetenv("FAKE_STATUS");
    ::unsetenv("FAKE_OUTPUT");
  }
  // Only PATH is put back. FAKE_ values stay set until the next constructor clears them.
  ~fakePackage() { ::setenv("PATH", savedPath.c_str(), 1); }

  // Lists the package as it is now, so it can be called again after a deliberate change that
  // should still pass the integrity check. A failed assertion leaves only this method, not the
  // calling test.
  void writeChecksums() const {
    auto m = distribution::Collect(root, "1.12.0", 1);
    ASSERT_TRUE(m) << m.error().text();
    std::string text;
    // One line per file: the digest, two spaces, then the name relative to root.
    for (const auto& [name, digest] : m->Files) text += digest + "  " + name + "\n";
    writeFile(root + "/SHA256SUMS", text);
  }

  // An extended attribute takes the place of the NTFS stream that carries the download mark. The
  // temporary folder must therefore be on a file system that supports user attributes, or the
  // assertion fails.
  void mark(const std::string& name) const {
    const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
    ASSERT_EQ(::setxattr((root + "/" + name).c_str(), "user.Zone.Identifier", zone.data(), zone.size(), 0), 0);
  }
  // With no buffer and size 0 the call only reports the attribute's length, and it gives -1 when
  // the attribute is absent. Even an empty mark would count as present.
  bool marked(const std::string& name) const {
    return ::getxattr((root + "/" + name).c_str(), "user.Zone.Identifier", nullptr, 0) >= 0;
  }

  struct outcome {
    int status;
    std::string out, err, log;
  };
  // Collects the process's own standard error besides the err stream, since the launcher's
  // questions and messages may go to either. In the outcome, err holds the stream's text first and
  // the captured text after it.
  outcome run(std::vector<std::string> args) const {
    std::ostringstream out, err;
    ::testing::internal::CaptureStderr();
    // The trust bundle stays empty, which skips the signature check. The version has to equal the
    // one given to Collect in writeChecksums.
    const int status = Run(args, out, err, {.packageRoot = root, .version = "1.12.0"});
    const std::string boxes = ::testing::internal::GetCapturedStderr();
    // The log is read after Run returns and holds the entries of earlier runs too, unless the test
    // removed the file.
    return {status, out.str(), err.str() + boxes, readAll(log)};
  }
};

TEST(SetupLauncher, CommandTextQuotesAndEncodes) {
  EXPECT_EQ(WizardCommand("C:\\VINU's\\Home-Setup.ps1", "C:\\VINU's", false),
            "& ([scriptblock]::Create([IO.File]::ReadAllText('C:\\VINU''s\\Home-Setup.ps1'))) -PackageRoot "
            "'C:\\VINU''s'");
  EXPECT_EQ(WizardCommand("w", "r", true), "& ([scriptblock]::Create([IO.File]::ReadAllText('w'))) -PackageRoot 'r' -ValidateLayout");
  // "Aé😀": A (41 00), é (e9 00), U+1F600 as the pair D83D DE00.
  EXPECT_EQ(EncodeCommand("A\xc3\xa9\xf0\x9f\x98\x80"), Base64Encode(std::string("\x41\x00\xe9\x00\x3d\xd8\x00\xde", 8)));
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, stored low byte first
  // as fd ff.
  EXPECT_EQ(EncodeCommand("\xff"), Base64Encode(std::string("\xfd\xff", 2)));
}

TEST(SetupLauncher, CheckPackageReportsIntegrityAndMarks) {
  fakePackage p;
  auto r = p.run({"-check-package"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"integrity\":\"ok\",\"internet_marked_files\":0}\n");
  p.mark("Start-Home.ps1");
  p.mark("Open-Home.cmd");
  p.mark("bin/vinu-home.exe");  // not a script: not counted
  r = p.run({"-check-package"});
  // Three files are marked, but only the .ps1 and the .cmd count, hence 2. Marks do not turn the
  // check into a failure.
  EXPECT_EQ(r.out, "{\"integrity\":\"ok\",\"internet_marked_files\":2}\n");
  EXPECT_EQ(r.log, "");  // nothing started

  writeFile(p.root + "/Start-Home.ps1", "changed after unpacking");
  // SHA256SUMS still holds the digest of the old contents, so the changed script no longer matches
  // its entry.
  r = p.run({"-check-package"});
  EXPECT_EQ(r.status, 1);
  // A failed check prints no JSON, so a caller never sees a partial report on the output stream.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Комплект VINU неполный или изменён. Распакуйте весь ZIP в отдельную папку и повторите запуск.\n\n"
            "invalid checksum entry or changed package file\n");
}

TEST(SetupLauncher, StartsTheWizardWithExactlyItsCommand) {
  fakePackage p;
  auto r = p.run({});
  EXPECT_EQ(r.status, 0) << r.err;
  // The scripted shell leaves the base64 text out of the arguments it logs and adds the decoded
  // command after the bar, so this compares both the switches and the exact command. No policy
  // question comes first, because nothing is marked.
  EXPECT_EQ(r.log, "WIZARD -NoProfile -STA -EncodedCommand | & ([scriptblock]::Create([IO.File]::ReadAllText('" +
                       std::string(p.tmp.path()) + "/VINU pkg''s/Home-Setup.ps1'))) -PackageRoot '" +
                       p.tmp.path() + "/VINU pkg''s'\n");
  // Two arguments are the normal mode too.
  fs::remove(p.log);
  // The switch selects the check only when it is the sole argument. With a second one the wizard
  // starts and no JSON is printed.
  r = p.run({"-check-package", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.log.starts_with("WIZARD ")) << r.log;
  EXPECT_EQ(r.out, "");
}

TEST(SetupLauncher, MarkedScriptsNeedConsentAndAPermissivePolicy) {
  fakePackage p;
  p.mark("Start-Home.ps1");
  // Unattended: the question is never asked and no mark is removed.
  auto r = p.run({"-validate-layout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Windows пометила комплект как скачанный из интернета. При обычном запуске мастер запросит разрешение на "
            "разблокировку проверенных файлов. Проверка не изменяет файлы.\n");
  EXPECT_TRUE(p.marked("Start-Home.ps1"));
  // The policy is queried even in the unattended mode, but the log has no WIZARD line.
  EXPECT_EQ(r.log, "SHELL -NoProfile -Command Get-ExecutionPolicy\n");

  // A policy that forbids unsigned scripts is named, and nothing is unblocked.
  fs::remove(p.log);
  ::setenv("FAKE_POLICY", "AllSigned", 1);
  r = p.run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Политика Windows AllSigned запрещает запуск неподписанных сценариев."), std::string::npos)
      << r.err;
  // The policy is settled before any mark is touched, so a refusal leaves the package as it was.
  EXPECT_TRUE(p.marked("Start-Home.ps1"));
  EXPECT_EQ(r.log, "SHELL -NoProfile -Command Get-ExecutionPolicy\n");

  // No one to say yes (not a terminal): a quiet end, marks kept, no wizard.
  fs::remove(p.log);
  ::setenv("FAKE_POLICY", "RemoteSigned", 1);
  r = p.run({});
  // Going without consent is a normal end, not an error, hence status 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(p.marked("Start-Home.ps1"));
  EXPECT_EQ(r.log.find("WIZARD"), std::string::npos);
}

// The operator's Yes on a terminal: standard input becomes a pseudo-terminal
// whose other end has already typed the answer.
class terminalAnswer {
 public:
  // The answer has to end in a newline, because a terminal in its default line mode hands over
  // input only by complete lines.
  explicit terminalAnswer(std::string_view typed) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    ::grantpt(master_);
    ::unlockpt(master_);
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    // The bytes wait in the terminal's input queue until Run reads them, so no second thread is
    // needed to type. The master end stays open until the destructor, as closing it would hang up
    // the terminal.
    EXPECT_EQ(::write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Keeps the real standard input so the destructor can put it back.
    savedStdin_ = ::dup(STDIN_FILENO);
    ::dup2(slave, STDIN_FILENO);
    ::close(slave);
    // An earlier read may have left std::cin at end of file. Without the reset it would refuse to
    // read the new terminal.
    std::cin.clear();
  }
  ~terminalAnswer() {
    ::dup2(savedStdin_, STDIN_FILENO);
    ::close(savedStdin_);
    ::close(master_);
    std::cin.clear();
  }

 private:
  int master_ = -1;
  int savedStdin_ = -1;
};

TEST(SetupLauncher, ConsentUnblocksOnlyTheMarkedScriptsThenStartsTheWizard) {
  fakePackage p;
  p.mark("Start-Home.ps1");
  p.mark("Open-Home.cmd");
  p.mark("bin/vinu-home.exe");
  {
    terminalAnswer no("n\n");
    // The inner scope ends this terminal before the next one is opened, so the two answers cannot
    // mix.
    auto r = p.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(p.marked("Start-Home.ps1"));
    EXPECT_EQ(r.log.find("WIZARD"), std::string::npos);
    EXPECT_NE(r.err.find("VINU Home — разрешение запуска: Windows пометила файлы VINU как скачанные из интернета"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Папка: " + p.root + "\n\nОбщая политика безопасности Windows не изменяется."),
              std::string::npos);
  }
  fs::remove(p.log);
  {
    terminalAnswer yes("y\n");
    auto r = p.run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(p.marked("Start-Home.ps1"));
    EXPECT_FALSE(p.marked("Open-Home.cmd"));
    EXPECT_TRUE(p.marked("bin/vinu-home.exe"));  // not a script: left alone
    EXPECT_NE(r.log.find("WIZARD -NoProfile -STA -EncodedCommand"), std::string::npos) << r.log;
  }
}

TEST(SetupLauncher, WizardFailureIsExplained) {
  fakePackage p;
  ::setenv("FAKE_STATUS", "3", 1);
  ::setenv("FAKE_OUTPUT", "File Home-Setup.ps1 is not digitally signed.", 1);
  // The FAKE_ values are set after the fixture is built, since its constructor clears them. The
  // wizard's status 3 shows up only in the message; the launcher itself returns 1.
  auto r = p.run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Не удалось открыть мастер VINU. Windows блокирует запуск сценария."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Причина запуска: exit status 3"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Диагностика: powershell.exe -NoProfile -File \"" + p.root + "/Home-Setup.ps1\" -ValidateLayout"),
            std::string::npos);
  // Without the wizard in the package, nothing is started.
  fs::remove(p.root + "/Home-Setup.ps1");
  // The new list no longer names the wizard, so a stale entry for the deleted file cannot be what
  // causes the refusal.
  p.writeChecksums();
  fs::remove(p.log);
  r = p.run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("extract the complete VINU package before starting"), std::string::npos);
  EXPECT_EQ(r.log, "");
}

}  // namespace
}  // namespace vinu::home::setup
