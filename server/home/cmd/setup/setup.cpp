/*
 * Checks an unpacked package and then opens its PowerShell wizard. Run picks a mode, and
 * launcher::run goes through the steps in order, each returning at once on failure: checksums,
 * signature if keys are known, download marks, consent, wizard. The files listed by the checksum
 * step are the ones examined for marks, and nothing is unblocked before they have passed.
 * WizardCommand and EncodeCommand then turn the two paths into one argument for the shell.
 */
#include "home/cmd/setup/setup.h"

#include <filesystem>
#include <ostream>

#include "core/encoding.h"
#include "core/text.h"
#include "home/distribution/distribution.h"
#include "home/platform.h"

namespace vinu::home::setup {
namespace {

constexpr std::string_view kTitle = "VINU Home";
constexpr std::string_view kConsentTitle = "VINU Home — разрешение запуска";
constexpr std::string_view kWizard = "Home-Setup.ps1";

// The validateLayout mode runs unattended and asks no question, while checkPackage stops after
// counting marked files and never starts PowerShell.
enum class mode { normal, validateLayout, checkPackage };

// Makes a PowerShell single-quoted literal, in which nothing is expanded and an apostrophe is
// written twice: O'Neil becomes 'O''Neil'.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The shell that runs the wizard: Windows PowerShell, else PowerShell 7.
std::string shell() {
  std::string found = platform::FindOnPath("powershell.exe");
  if (found.empty()) found = platform::FindOnPath("pwsh");
  // The bare name is the last resort, so callers never pass an empty program to RunHidden.
  return found.empty() ? std::string("powershell.exe") : found;
}

// Holds references only, so the context and both streams must outlive it. Run builds one for a
// single call.
struct launcher {
  const launcherContext& ctx;
  mode m;
  std::ostream& out;
  std::ostream& err;

  // The error box, status 1.
  int fail(std::string_view text) const {
    platform::ShowError(kTitle, text);
    return 1;
  }
  // Standard error in an unattended run, the box otherwise.
  int report(std::string_view text, bool unattended) const {
    // An unattended run must not wait for somebody to close a box.
    if (unattended) {
      err << text << "\n";
      return 1;
    }
    return fail(text);
  }

  int run() const {
    // 1. The package root.
    if (ctx.packageRoot.empty()) return fail("cannot determine the program's own folder");
    const std::string& root = ctx.packageRoot;

    // 2. Complete and unchanged.
    auto files = distribution::VerifyChecksums(root, ctx.version, *ctx.clock);
    if (!files) {
      return report("Комплект VINU неполный или изменён. Распакуйте весь ZIP в отдельную папку и повторите запуск.\n\n" +
                        files.error().text(),
                    m != mode::normal);
    }

    // 3. Signed, when this build knows release keys.
    if (!ctx.trustBundle.empty()) {
      // Keys that cannot be parsed end the run: a build that has keys never goes on with checksums
      // alone.
      auto keys = distribution::ParseTrustBundle(ctx.trustBundle);
      if (!keys) return fail(keys.error().text());
      if (auto verified = distribution::Verify(root, *keys, ctx.clock->UnixSeconds()); !verified)
        return fail(verified.error().text());
    }

    // 4. Scripts that carry the downloaded-file mark.
    std::vector<std::string> marked;
    // Only the script types .ps1 and .cmd matter here. The extension is compared in lower case, so
    // Home-Setup.PS1 counts too, and a name without a dot is given an empty one because
    // substr(npos) would throw.
    for (const auto& path : *files) {
      const std::string name = std::filesystem::path(path).filename().string();
      const auto dot = name.rfind('.');
      const std::string ext = dot == std::string::npos ? "" : text::ToLowerAscii(name.substr(dot));
      if (ext != ".ps1" && ext != ".cmd") continue;
      auto has = platform::HasDownloadMark(path);
      if (has && *has) marked.push_back(path);
    }

    // 5. Report only.
    if (m == mode::checkPackage) {
      // The number counts marked scripts, not all marked files of the package. Marks do not change
      // the status, which is 0 once the package has passed.
      out << "{\"integrity\":\"ok\",\"internet_marked_files\":" << marked.size() << "}\n";
      return 0;
    }

    // 6. Unblocking, with consent, never by changing the system's policy.
    const bool unattended = m == mode::validateLayout;
    if (!marked.empty()) {
      // The policy is asked for only when something is marked, since without marks there is
      // nothing to unblock.
      auto policy = platform::RunHidden(shell(), {"-NoProfile", "-Command", "Get-ExecutionPolicy"});
      if (!policy) return report("Не удалось запустить Windows PowerShell: " + policy.error().text(), unattended);
      const std::string name(text::TrimSpace(policy->output));
      // Removing the mark would not help under these two: AllSigned wants a signature on every
      // script, and Restricted runs none. The user is therefore not asked for a consent that
      // changes nothing.
      if (name == "AllSigned" || name == "Restricted") {
        return report("Политика Windows " + name +
                          " запрещает запуск неподписанных сценариев. Обратитесь к администратору компьютера. VINU не "
                          "меняет политику Windows.",
                      unattended);
      }
      if (unattended) {
        err << "Windows пометила комплект как скачанный из интернета. При обычном запуске мастер запросит разрешение "
               "на разблокировку проверенных файлов. Проверка не изменяет файлы.\n";
        return 1;
      }
      const std::string question =
          "Windows пометила файлы VINU как скачанные из интернета и может блокировать мастер. Целостность комплекта "
          "проверена по контрольным суммам; это не цифровая подпись издателя.\n\nЕсли вы скачали комплект с сайта "
          "VINU и доверяете ему, разрешить запуск файлов только этого комплекта?\n\nПапка: " +
          root + "\n\nОбщая политика безопасности Windows не изменяется. Нажмите «Нет», если не доверяете источнику.";
      // A refusal is the user's decision and not an error, hence status 0. No file has been
      // changed at this point.
      if (!platform::AskYesNo(kConsentTitle, question)) return 0;
      // Nothing may have changed while the question was open.
      if (auto again = distribution::VerifyChecksums(root, ctx.version, *ctx.clock); !again)
        return fail(again.error().text());
      // Stops at the first file that cannot be unblocked; those before it stay unblocked, and a
      // later start finds only the rest.
      for (const auto& path : marked) {
        if (auto removed = platform::RemoveDownloadMark(path); !removed) {
          return fail("Не удалось разблокировать " + std::filesystem::path(path).filename().string() + ": " +
                      removed.error().text() + ". Проверьте права на папку комплекта.");
        }
      }
    }

    // 7-8. The wizard.
    const std::string wizard = (std::filesystem::path(root) / kWizard).string();
    if (!std::filesystem::exists(wizard)) return fail("extract the complete VINU package before starting");
    const std::string command = WizardCommand(wizard, root, unattended);
    // Encoding the command spares it a second round of quoting on the process command line, so
    // spaces, quotes and Cyrillic letters in the path arrive unchanged.
    auto ran = platform::RunHidden(shell(), {"-NoProfile", "-STA", "-EncodedCommand", EncodeCommand(command)});
    // Two different failures meet here: the shell could not be started, so there is an error but
    // no output, or it ran and returned a status other than 0.
    if (!ran || ran->exitStatus != 0) {
      const std::string output = ran ? ran->output : std::string();
      // Recognised by pieces of PowerShell's own output. They only decide whether a hint about the
      // policy is added; the message is shown either way.
      const bool blocked = output.find("not digitally signed") != std::string::npos ||
                           output.find("UnauthorizedAccess") != std::string::npos;
      const std::string cause = ran ? "exit status " + std::to_string(ran->exitStatus) : ran.error().text();
      return report("Не удалось открыть мастер VINU." +
                        std::string(blocked ? " Windows блокирует запуск сценария. Проверьте политику выполнения с "
                                              "администратором компьютера."
                                            : "") +
                        "\n\nПричина запуска: " + cause + "\nПапка: " + root +
                        "\nДиагностика: powershell.exe -NoProfile -File \"" + wizard + "\" -ValidateLayout",
                    false);
    }
    // 9.
    return 0;
  }
};

}  // namespace

// Reads the script as text and calls the resulting block with the package root as an argument. A
// folder C:\V gives & ([scriptblock]::Create([IO.File]::ReadAllText('C:\V\Home-Setup.ps1')))
// -PackageRoot 'C:\V'.
std::string WizardCommand(const std::string& wizardPath, const std::string& packageRoot, bool validateLayout) {
  std::string c = "& ([scriptblock]::Create([IO.File]::ReadAllText(" + quote(wizardPath) + "))) -PackageRoot " +
                  quote(packageRoot);
  if (validateLayout) c += " -ValidateLayout";
  return c;
}

// PowerShell expects -EncodedCommand as Base64 over UTF-16LE, so the text is decoded to code
// points and written out again as 16-bit units.
std::string EncodeCommand(std::string_view command) {
  // UTF-8 to UTF-16LE; a byte that does not start a valid sequence becomes
  // U+FFFD, as a Windows conversion would make it.
  std::string utf16;
  for (std::size_t i = 0; i < command.size();) {
    const auto b = static_cast<unsigned char>(command[i]);
    // These defaults are the error case: one replacement character, and a step of one byte, so
    // that decoding resumes at the very next byte.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    // Checks the bounds before reading, so a sequence cut off at the end of the text counts as
    // invalid.
    auto cont = [&](std::size_t k) {
      return i + k < command.size() && (static_cast<unsigned char>(command[i + k]) & 0xC0) == 0x80;
    };
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && cont(1)) {
      // For example D0 92: 0x10 shifted left by 6 is 0x400, plus 0x12 gives U+0412.
      cp = ((b & 0x1Fu) << 6) | (command[i + 1] & 0x3F);
      // A value below 0x80 would have fitted in one byte, so the longer form is invalid: C0 80
      // would otherwise decode to zero.
      len = cp >= 0x80 ? 2 : 1;
      if (len == 1) cp = 0xFFFD;
    } else if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = ((b & 0x0Fu) << 12) | ((command[i + 1] & 0x3Fu) << 6) | (command[i + 2] & 0x3F);
      // Refuses overlong forms and the surrogate range, which UTF-8 may not carry: ED A0 80 would
      // give 0xD800.
      len = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 1;
      if (len == 1) cp = 0xFFFD;
    } else if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = ((b & 0x07u) << 18) | ((command[i + 1] & 0x3Fu) << 12) | ((command[i + 2] & 0x3Fu) << 6) |
           (command[i + 3] & 0x3F);
      // The upper bound is the end of Unicode: F4 90 80 80 would give 0x110000 and is refused.
      len = cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 1;
      if (len == 1) cp = 0xFFFD;
    }
    i += len;
    // Low byte first, so U+0412 is stored as 12 04.
    auto unit = [&](std::uint32_t u) {
      utf16.push_back(static_cast<char>(u & 0xFF));
      utf16.push_back(static_cast<char>(u >> 8));
    };
    // Beyond 16 bits a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its upper ten
    // bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return Base64Encode(utf16);
}

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const launcherContext& ctx) {
  // A mode counts only as the one and only argument.
  mode m = mode::normal;
  if (args.size() == 1 && args[0] == "-validate-layout") m = mode::validateLayout;
  if (args.size() == 1 && args[0] == "-check-package") m = mode::checkPackage;
  return launcher{ctx, m, out, err}.run();
}

}  // namespace vinu::home::setup
