#include "home/local_certificate.h"

#include <boost/json.hpp>

#include "core/address.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "home/certificates/local.h"
#include "home/config.h"
#include "home/private_qr.h"
#include "home/secrets.h"
#include "home/setup_files.h"
#include "tools/keygen/invite.h"

namespace vinu::home {
namespace {

Result<void> writeSecretFile(const std::string& path, std::string_view data) {
  return files::WriteAtomic(path, data, files::Access::Secret, ".local-certificate-");
}

}  // namespace

Result<void> localCertificate(const std::string& configPath, std::string_view mode,
                              const localCertificateOptions& options) {
  const auto replace = options.replaceFile ? options.replaceFile : writeSecretFile;

  // 1. Mode.
  if (mode != "ca" && mode != "selfsigned") return Fail("local certificate mode must be ca or selfsigned");

  // 2. home.json, as a generic object to rewrite and as the configuration.
  auto text = ReadConfigText(configPath);
  if (!text) return Fail(text.error());
  auto cfg = readConfig(configPath);
  if (!cfg) return Fail(cfg.error());
  auto generic = json::ParseObject(*text, {.mode = json::Mode::Lenient, .refuseDuplicateKeys = true});
  if (!generic) return Fail(generic.error());
  auto base = ConfigDirectory(configPath);
  if (!base) return Fail(base.error());
  const std::string dataDir = ResolvePath(*base, cfg->DataDir);

  // 3. A literal IP to put into the certificate.
  auto url = net::ParseUrl(cfg->PublicURL);
  if (!url) return Fail(url.error());
  const auto ip = net::IpAddress::Parse(url->Hostname());
  if (!ip) return Fail("local certificate requires literal server IP");

  // 4-5. Done before with this mode: only the images again. Otherwise there
  // must be no certificate yet.
  const std::string certFile = ResolvePath(*base, cfg->CertFile);
  const auto* recorded = generic->if_contains("local_certificate");
  if (recorded != nullptr && recorded->is_string() && recorded->get_string() == mode) {
    auto absent = files::NotExists(certFile);
    if (!absent) return Fail(absent.error());
    if (*absent) return Fail("stat " + certFile + ": No such file or directory");
    return exportPrivateQR(configPath);
  }
  auto absent = files::NotExists(certFile);
  if (!absent || !*absent) return Fail("existing certificate retained; use explicit migration");

  // 6. Nobody may have joined: their devices trust the old certificate.
  if (auto nobody = checkNobodyJoined(dataDir, missingAccessState::meansNobody, "cannot change trust after devices are admitted"); !nobody)
    return nobody;

  // 7. The secrets and the initial, compact invitation.
  const std::string roomEnvPath = files::JoinPath(dataDir, kRoomEnvFile);
  auto secrets = readSecrets(roomEnvPath);
  if (!secrets) return Fail(secrets.error());
  auto compact = keygen::DecodeCompact(secrets->Get("INVITE_COMPACT"));
  if (!compact) return Fail("unsupported initial invitation");

  // 8. The certificate.
  auto trust = certificates::GenerateLocal(dataDir, ip->ToString(), mode, *options.clock);
  if (!trust) return Fail(trust.error());

  // 9. The JSON invitation, naming the public URL exactly as home.json does.
  const std::string code = keygen::EncodeJsonInvite(compact->keys, cfg->PublicURL, *trust);

  // 10. room.env, line by line.
  auto envText = files::ReadFileLimited(roomEnvPath, std::size_t{1} << 30);
  if (!envText) return Fail(envText.error());
  std::string newEnv = rewriteInvitationLines(*envText, code, keygen::JoinUrl(cfg->PublicURL, code),
                                              keygen::JoinApp(code), lineEnds::keep);

  // 11. The operator's way back.
  const std::string configText = files::ReadFileLimited(configPath, std::size_t{1} << 30).value_or(*text);
  if (auto w = writeSecretFile(configPath + std::string(kBeforeLocalCertificateSuffix), configText); !w) return w;
  if (auto w = writeSecretFile(roomEnvPath + std::string(kBeforeLocalCertificateSuffix), *envText); !w) return w;

  // 12. home.json: the local bundle, the mode, and no ACME (a public
  // certificate and local trust exclude each other). Members this operation
  // does not know stay as they are.
  const std::string bundle = files::JoinPath(cfg->DataDir, certificates::kLocalBundleFile);
  (*generic)["cert_file"] = bundle;
  (*generic)["key_file"] = bundle;
  (*generic)["local_certificate"] = std::string(mode);
  generic->erase("acme");
  json::Writer w(2);
  json::WriteValue(w, *generic);
  const std::string newConfig = w.str() + "\n";

  // 13. room.env, then home.json. Should the second fail, room.env goes back
  // to its old text, so the pair never disagrees.
  auto wroteEnv = replace(roomEnvPath, newEnv);
  crypto::SecureWipe(newEnv);
  if (!wroteEnv) {
    crypto::SecureWipe(*envText);
    return wroteEnv;
  }
  if (auto wroteConfig = replace(configPath, newConfig); !wroteConfig) {
    auto restored = writeSecretFile(roomEnvPath, *envText);
    crypto::SecureWipe(*envText);
    if (!restored) return Fail(wroteConfig.error().text() + "; room.env could not be restored: " + restored.error().text());
    return wroteConfig;
  }
  crypto::SecureWipe(*envText);

  // 14. The images, now showing the new invitation.
  return exportPrivateQR(configPath);
}

}  // namespace vinu::home
