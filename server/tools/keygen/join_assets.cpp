#include "tools/keygen/join_assets.h"

#include "core/files.h"
#include "core/json_writer.h"
#include "core/qr.h"
#include "tools/keygen/invite.h"

namespace vinu::keygen {

std::string strconvQuote(std::string_view s) {
  // A JSON string is a JavaScript string literal, and our JSON writer already
  // escapes quotes and backslashes and writes invalid UTF-8 as U+FFFD. It also
  // escapes control characters and U+2028/U+2029, which would otherwise end
  // the line inside the literal and break the script. Invitation codes are
  // plain base64url, for which the result is the code between double quotes.
  return json::Quote(s);
}

std::string inviteScript(std::string_view code) { return "window.VINU_INVITE=" + strconvQuote(code) + ";\n"; }

Result<void> writeJoinAssets(const std::string& dir, std::string_view code) {
  if (auto made = files::MakeDirs(dir, files::Access::Public); !made) return made;
  auto png = qr::EncodePng(JoinApp(code), kJoinQrPixels);
  if (!png) return Fail(png.error());
  if (auto w = files::WriteAtomic(files::JoinPath(dir, "qr.png"), AsText(*png), files::Access::Public, ".qr.png-"); !w) return w;
  return files::WriteAtomic(files::JoinPath(dir, "invite.js"), inviteScript(code), files::Access::Public, ".invite.js-");
}

}  // namespace vinu::keygen
